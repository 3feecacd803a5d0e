#pragma once
// The relay server's websocket entrance and its interface pages.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HttpServer.h"
#include "zephlink/server/ZephlinkServerWebsocket.h"

namespace zephlink {

// Every upgrade accepted on the path where configure's handlers are mounted becomes a new
// ZephlinkServerWebsocket, which then receives that connection's callbacks.
class EventsWebSocketServlet {
 public:
  EventsWebSocketServlet();
  brelvox::WebSocketHandlers configure();
  // The sessions of the connections open now.
  std::vector<std::shared_ptr<ZephlinkServerWebsocket>> sessions() const;

 private:
  struct Sessions;
  std::shared_ptr<Sessions> sessions_;
};

// Serves the relay's own pages and browser client, stored under ":/zephlink".
class InterfaceServlet {
 public:
  static constexpr const char* kResourceRoot = ":/zephlink";

  void doGet(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response) const;
  // The stored page a path asks for: any name ending in "zephlink.js" is the browser client, "/" the
  // console, any path beginning with "/watch" the watcher. None for paths with "." or ".." segments.
  static std::optional<std::string> resolveTarget(const std::optional<std::string>& pathInfo);
  brelvox::HttpHandler handler() const;
};

}  // namespace zephlink
