#pragma once
// The program's HTTP and websocket server: handlers mounted by path ("/api/*" takes /api and
// everything below it, "/*" everything else), a chain of filters in front of every HTTP handler, and
// websocket mounts with connect, text, close and error callbacks. A few I/O threads read and write
// every socket; handlers run on a pool of their own, one task per connection at a time, and never wait
// on a socket. Every step of an exchange has a deadline, and every budget many clients draw on
// (connections, bytes being read, frames waiting to be sent) is counted per peer address as well as in
// total, so that no client, and no handful of addresses, can take the server from the others. The
// server may be started and stopped any number of times; it keeps its mounts and its port.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"
#include "platform/http/WebSocketServerSession.h"

namespace brelvox {

class HttpServerCore;

struct HttpServerOptions {
  std::string host;                      // empty: every local address
  int port = 0;                          // 0: any free port, which later starts keep
  int ioThreads = 4;                     // read and write every socket (at most 4 are used)
  int handlerThreads = 8;                // run HTTP handlers and websocket message handlers
  size_t maxMessageBytes = 1024 * 1024;  // a longer websocket message closes its connection with 1009
  // Connections one peer address may hold at once, and all of them together (0: any number). Once the
  // total is reached, a newcomer from an address below its share takes the place of the oldest idle
  // connection of the address holding the most; others are answered 503 and closed at once.
  int maxConnectionsPerPeer = 64;
  int maxConnections = 1000;
  // Bytes of request bodies and unfinished websocket messages being read, per peer address and in all;
  // a reader that would pass either is refused (503) or closed (1008).
  size_t maxReadingBytesPerPeer = 32 * 1024 * 1024;
  size_t maxReadingBytes = 256 * 1024 * 1024;
  // Deadlines in milliseconds (0: none): a request head (a websocket's upgrade request too) that has
  // not arrived whole is answered 408, so is a body; a kept-alive connection with no next request is
  // closed, and so is a connection, websocket or not, whose client takes no write for writeTimeoutMs.
  int headTimeoutMs = 10000;
  int bodyTimeoutMs = 30000;
  int keepAliveTimeoutMs = 15000;
  int writeTimeoutMs = 5000;
  int handshakeTimeoutMs = 5000;  // the websocket's opening and closing handshakes
  int messageTimeoutMs = 30000;   // from a websocket message's first frame to its last
  // Pings and pongs, and data frames (empty ones too), a websocket client may send in one second;
  // more close its session with 1008.
  int maxControlFramesPerSecond = 50;
  int maxDataFramesPerSecond = 1000;
  // Bytes waiting to be sent to websocket clients: per session, per peer address and in all. A session
  // whose frame would pass one of them is closed.
  size_t maxQueuedBytes = WebSocketServerSession::kMaxQueuedBytes;
  size_t maxQueuedBytesPerPeer = 64 * 1024 * 1024;
  size_t maxQueuedBytesTotal = 1024 * 1024 * 1024;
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

  // pattern: "/prefix/*", "/*", or an exact path. Mount before the first start. A route reads request
  // bodies up to maxBodyBytes; with 0 it takes none, and a request that declares one is answered 413
  // from its head.
  void mount(const std::string& pattern, HttpHandler handler, size_t maxBodyBytes = 0);
  void mountWebSocket(const std::string& pattern, WebSocketHandlers handlers);
  void addFilter(HttpFilter filter);

  // Starting a started server does nothing; a failure (port in use) throws HttpServerError.
  void start();
  // Closes every connection at once, websockets included (their close callbacks run before this
  // returns), and joins the server's threads. Throws HttpServerError on one of the server's threads.
  void stop();
  bool isRunning() const;
  // The port listened on (after a start, the real one even when 0 was asked for).
  int port() const;
  int openWebSockets() const;
  // Connections admitted and still open.
  int openConnections() const;

  // The MIME type for a file name, or empty when the suffix is not a known one.
  static std::string knownMimeType(const std::string& fileName);

  struct Mount;

 private:
  friend class HttpServerCore;
  const Mount* route(const std::string& path, std::optional<std::string>& pathInfo) const;
  void runChain(const HttpServerRequest& request, HttpServerResponse& response, const HttpHandler& handler) const;

  HttpServerOptions options_;
  std::vector<std::unique_ptr<Mount>> mounts_;
  std::vector<HttpFilter> filters_;

  mutable std::mutex lifecycle_;
  std::unique_ptr<HttpServerCore> core_;
  std::vector<std::thread> ioThreads_;
  // Read without the lifecycle lock, so that callbacks that run while stop() waits may ask.
  std::atomic<int> boundPort_{0};
  std::atomic<bool> running_{false};
  std::atomic<int> connectionCount_{0};
  std::atomic<int> webSocketCount_{0};
};

}  // namespace brelvox
