#pragma once
// The program's HTTP and websocket server over civetweb: handlers mounted by path ("/api/*" takes
// /api and everything below it, "/*" everything else), a chain of filters in front of every HTTP
// handler, and websocket mounts with connect, text, close and error callbacks. One civetweb thread
// serves each open connection, so the thread count bounds the clients held at once. The server may be
// started and stopped any number of times; it keeps its mounts and its port. An address may hold only
// its share of the threads, and a request head must arrive in time, so that no client can take the
// server from the others.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/HttpConnectionWatch.h"
#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"
#include "platform/http/WebSocketServerSession.h"

struct mg_context;
struct mg_connection;

namespace brelvox {

class WebSocketServerSender;

struct HttpServerOptions {
  std::string host;  // empty: every local address
  int port = 0;      // 0: any free port, which later starts keep
  int threads = 320;
  int senderThreads = 4;
  size_t maxMessageBytes = 1024 * 1024;  // a longer websocket message closes its connection with 1009
  size_t maxBodyBytes = 16 * 1024 * 1024;
  // Connections one peer address may hold at once (0: any number); more are refused with 503.
  int maxConnectionsPerPeer = 64;
  // A connection whose request head (a websocket's upgrade request too) has not arrived whole by
  // then is answered 408 and closed (0: no limit).
  int headTimeoutMs = 10000;
};

class HttpServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HttpHandler = std::function<void(const HttpServerRequest&, HttpServerResponse&)>;
// A filter may change the response's headers and passes the request on by calling next (or answers
// it itself by not calling next).
using HttpFilter =
    std::function<void(const HttpServerRequest&, HttpServerResponse&, const std::function<void()>& next)>;

struct WebSocketHandlers {
  std::function<void(const WebSocketSessionPtr&)> onConnect;
  std::function<void(const WebSocketSessionPtr&, const std::string& text)> onText;
  std::function<void(const WebSocketSessionPtr&, int status, const std::string& reason)> onClose;
  std::function<void(const WebSocketSessionPtr&, const std::string& error)> onError;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  // Stops the server; a failure to stop is printed, never thrown.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // pattern: "/prefix/*", "/*", or an exact path. Mount before the first start.
  void mount(const std::string& pattern, HttpHandler handler);
  void mountWebSocket(const std::string& pattern, WebSocketHandlers handlers);
  void addFilter(HttpFilter filter);

  // Starting a started server does nothing; a failure (port in use) throws HttpServerError.
  void start();
  // Closes every connection, websockets included (their close callbacks run before this returns).
  void stop();
  bool isRunning() const;
  // The port listened on (after a start, the real one even when 0 was asked for).
  int port() const;
  int openWebSockets() const;
  // Connections whose request head has arrived and that are still open.
  int openConnections() const;

  // civetweb's MIME type for a file name, or empty when its table does not know the suffix.
  static std::string knownMimeType(const std::string& fileName);

  struct Mount;

 private:
  friend struct HttpServerCallbacks;
  const Mount* route(const std::string& path, std::optional<std::string>& pathInfo) const;
  int handleHttp(mg_connection* connection);
  void runChain(const HttpServerRequest& request, HttpServerResponse& response, const HttpHandler& handler);

  HttpServerOptions options_;
  std::vector<std::unique_ptr<Mount>> mounts_;
  std::vector<HttpFilter> filters_;
  std::unique_ptr<WebSocketServerSender> sender_;
  HttpConnectionWatch watch_;

  mutable std::mutex lifecycle_;
  mg_context* context_ = nullptr;
  int boundPort_ = 0;

  mutable std::mutex sessionsMutex_;
  std::set<WebSocketSessionPtr> sessions_;
  uint64_t nextSessionId_ = 1;
};

}  // namespace brelvox
