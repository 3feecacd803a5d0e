#include "zephlink/server/ZephlinkServerHost.h"

#include <exception>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

ZephlinkServerHost::ZephlinkServerHost(Options options)
    : options_(std::move(options)),
      server_([&] {
        brelvox::HttpServerOptions http;
        http.host = options_.host;
        http.port = options_.port;
        http.maxConnections = options_.maxConnections;
        http.maxConnectionsPerPeer = options_.maxConnectionsPerPeer;
        http.headTimeoutMs = options_.headTimeoutMs;
        return http;
      }()),
      api_(std::make_shared<ApiServlet>()) {
  server_.addFilter(ZephlinkServer::HeaderAddingFilter::filter());
  server_.mountWebSocket("/channel/*", websockets_.configure());
  server_.mount("/api/*", api_->handler(), 16 * 1024 * 1024);  // POSTed messages; nothing else takes a body
  server_.mount("/*", pages_.handler());
}

ZephlinkServerHost::~ZephlinkServerHost() { stop(); }

void ZephlinkServerHost::start() {
  if (server_.isRunning()) return;
  if (options_.blobSettings) BLOBManager::init(options_.blobSettings);
  // What an earlier run left empty goes, and the folder count starts from the disk.
  BLOBManager::sweepFolders();
  server_.start();
  BLOBManager::setServedPort(server_.port());
  stopTicker_ = std::make_shared<brelvox::StopSignal>();
  ticker_ = std::thread([this, stop = stopTicker_] { tick(stop); });
}

void ZephlinkServerHost::stop() {
  if (stopTicker_) stopTicker_->stop();
  if (ticker_.joinable()) ticker_.join();
  // Everyone goes at once: announcing each leave to those still there would cost members squared.
  for (const auto& session : websockets_.sessions()) session->leaveQuietly();
  server_.stop();
}

void ZephlinkServerHost::tick(const std::shared_ptr<brelvox::StopSignal>& stop) {
  int64_t sincePing = 0;
  int64_t sinceFolderSweep = 0;
  while (stop->sleepFor(options_.tickMs)) {
    try {
      api_->everySecond();
      closeSilentSessions();
      sinceFolderSweep += options_.tickMs;
      if (sinceFolderSweep >= BLOBManager::kFolderSweepMs) {
        sinceFolderSweep = 0;
        BLOBManager::sweepFolders();
      }
      sincePing += options_.tickMs;
      if (sincePing >= options_.pingIntervalMs) {
        sincePing = 0;
        for (const auto& session : websockets_.sessions())
          if (session->isConnected() && session->getConnectionId()) session->ping();
      }
    } catch (const std::exception& e) {
      brelvox::log::failure("ZephlinkServerHost tick", e);
    }
  }
}

void ZephlinkServerHost::closeSilentSessions() {
  if (options_.handshakeTimeoutMs <= 0) return;
  int64_t now = brelvox::currentTimeMillis();
  for (const auto& session : websockets_.sessions()) {
    if (session->hasHandshakeArrived() || session->getDefaultChannel() ||
        now - session->getConnectedAt() <= options_.handshakeTimeoutMs)
      continue;
    // A connection that never says who it is holds one of the server's threads for nothing.
    constexpr int kPolicyViolation = 1008;
    if (auto socket = session->getWebsocketSession()) socket->close(kPolicyViolation, "no handshake");
  }
}

}  // namespace zephlink
