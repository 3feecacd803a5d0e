#include "platform/http/HttpServerCore.h"

#include <atomic>

namespace brelvox {

ConnectionTicket::~ConnectionTicket() {
  if (core_) core_->release(id_, peer_);
}

HttpServerCore::HttpServerCore(const HttpServerOptions& options, const HttpServer& server)
    : options(options), server(server), limits(options.maxConnections, options.maxConnectionsPerPeer) {}

uint64_t HttpServerCore::nextSessionId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::optional<ConnectionTicket> HttpServerCore::admit(const std::string& peerAddress) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    id = ++lastId_;
  }
  if (!limits.admit(peerAddress)) return std::nullopt;
  return ConnectionTicket(*this, id, peerAddress);
}

bool HttpServerCore::track(uint64_t id, std::weak_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_[id] = std::move(connection);
  return true;
}

void HttpServerCore::release(uint64_t id, const std::string& peerAddress) {
  limits.release(peerAddress);
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
  }
  released_.notify_all();
}

void HttpServerCore::addSession(const WebSocketSessionPtr& session) {
  std::lock_guard lock(mutex_);
  sessions_.insert(session);
}

void HttpServerCore::removeSession(const WebSocketSessionPtr& session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

int HttpServerCore::sessionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

void HttpServerCore::closeAll() {
  std::vector<std::shared_ptr<ServerConnection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, weak] : connections_)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->abort();
  open.clear();
  // Tickets live in the connections, which end once their last callback has run.
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return limits.total() == 0; });
}

const HttpServer::Mount* HttpServerCore::route(const std::string& path, std::optional<std::string>& pathInfo) const {
  return server.route(path, pathInfo);
}

void HttpServerCore::runChain(const HttpServerRequest& request, HttpServerResponse& response,
                              const HttpHandler& handler) const {
  server.runChain(request, response, handler);
}

}  // namespace brelvox
