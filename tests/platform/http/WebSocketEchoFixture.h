#pragma once
// A server on 127.0.0.1 with one I/O thread and two handler threads: a websocket under /ws/ that
// echoes each text and records its sessions and their close statuses, the routes a test adds, and a
// page under "/*" that answers "page".

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/HttpServer.h"

namespace brelvox::test {

class WebSocketEchoFixture : public ::testing::Test {
 protected:
  void start(HttpServerOptions options) {
    options.host = "127.0.0.1";
    options.ioThreads = 1;
    options.handlerThreads = 2;
    server = std::make_unique<HttpServer>(options);
    WebSocketHandlers handlers;
    handlers.onConnect = [this](const WebSocketSessionPtr& s) {
      std::lock_guard lock(mutex);
      sessions.push_back(s);
    };
    handlers.onText = [](const WebSocketSessionPtr& s, const std::string& text) { s->send(text); };
    handlers.onClose = [this](const WebSocketSessionPtr& s, int status, const std::string&) {
      std::lock_guard lock(mutex);
      closes.insert({s->id(), status});
    };
    server->mountWebSocket("/ws/*", handlers);
    mountRoutes(*server);
    server->mount("/*", [](const HttpServerRequest&, HttpServerResponse& r) { r.write("page"); });
    server->start();
    port = server->port();
  }
  virtual void mountRoutes(HttpServer&) {}

  std::vector<WebSocketSessionPtr> open() {
    std::lock_guard lock(mutex);
    return sessions;
  }
  std::optional<int> closeStatusOf(const WebSocketSessionPtr& session) {
    std::lock_guard lock(mutex);
    for (const auto& [id, status] : closes)
      if (id == session->id()) return status;
    return std::nullopt;
  }

  std::mutex mutex;
  std::vector<WebSocketSessionPtr> sessions;
  std::set<std::pair<uint64_t, int>> closes;
  int port = 0;
  std::unique_ptr<HttpServer> server;  // last, so that its callbacks never outlive what they record
};

}  // namespace brelvox::test
