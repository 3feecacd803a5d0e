#pragma once
// A relay server: the websocket entrance under "/channel/", the HTTP API under "/api/", the interface
// pages under "/", the header filter in front of them all, and a one-second tick that pings the
// websocket sessions, closes those that never hand-shake and lets the API leave unused channels.
// One peer address can hold only a few of the server's connections, so it cannot lock others out. The program never starts one; tests and
// a relay of one's own do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/HttpServer.h"
#include "platform/json/Json.h"
#include "platform/threads/TaskRunner.h"
#include "zephlink/server/ZephlinkHttpApi.h"
#include "zephlink/server/ZephlinkServerEndpoints.h"

namespace zephlink {

class ZephlinkServerHost {
 public:
  struct Options {
    std::string host;  // empty: every local address
    int port = 6144;   // 0: any free port, kept by later starts
    int64_t tickMs = 1000;
    int64_t pingIntervalMs = 10000;       // each session is pinged this often
    std::optional<Json> blobSettings;     // given: the blob store is set up with them at start
    int maxConnections = 10000;           // held at once; more are refused
    int maxConnectionsPerPeer = 64;       // per peer address; more are refused
    int headTimeoutMs = 10000;            // for a request head, a websocket's upgrade request too
    int64_t handshakeTimeoutMs = 30000;   // an upgraded websocket without a handshake is closed then
  };

  explicit ZephlinkServerHost(Options options);
  ~ZephlinkServerHost();
  ZephlinkServerHost(const ZephlinkServerHost&) = delete;
  ZephlinkServerHost& operator=(const ZephlinkServerHost&) = delete;

  // Throws brelvox::HttpServerError when the port cannot be had.
  void start();
  // Closes every connection (their sessions leave their channels) and joins the tick.
  void stop();
  bool isRunning() const { return server_.isRunning(); }
  int port() const { return server_.port(); }

  ApiServlet& api() { return *api_; }
  EventsWebSocketServlet& websockets() { return websockets_; }

 private:
  void tick(const std::shared_ptr<brelvox::StopSignal>& stop);
  void closeSilentSessions();

  const Options options_;
  brelvox::HttpServer server_;
  std::shared_ptr<ApiServlet> api_;
  EventsWebSocketServlet websockets_;
  InterfaceServlet pages_;
  std::thread ticker_;
  std::shared_ptr<brelvox::StopSignal> stopTicker_;
};

}  // namespace zephlink
