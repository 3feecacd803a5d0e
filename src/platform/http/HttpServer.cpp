/*
 * Serves HTTP and websocket requests on civetweb's threads and passes them to mounted handlers.
 * Each head first meets beginRequest, which counts its connection and refuses bad framing and
 * handshakes. A plain request then goes to handleHttp, which picks the mount, reads the body and
 * runs the filters; an upgrade goes through wsConnect, wsReady, wsData and wsClose, its state kept
 * in a SessionHolder on the connection. Mounts and filters are read without a lock, so they must
 * be in place before start(). The lifecycle_ mutex keeps start() and stop() apart.
 */
#include "platform/http/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <QTcpSocket>
#include <civetweb.h>

#include "platform/Log.h"
#include "platform/http/HttpRequestChecks.h"
#include "platform/http/WebSocketServerSender.h"

namespace brelvox {

// Each mount is allocated on its own, so the pointers that route() hands out, and that pending
// upgrades and sessions keep, stay valid when mounts_ grows.
struct HttpServer::Mount {
  std::string prefix;  // "/api" for "/api/*", "" for "/*", the path itself when exact
  bool exact = false;
  bool webSocket = false;
  HttpHandler http;
  WebSocketHandlers ws;
};

namespace {

// Set on civetweb's threads, so stop() can refuse to join the thread it runs on.
thread_local bool onServerThread = false;

// The destructor sets false rather than the earlier value, so marks must not be nested: the inner
// one would clear the flag while the outer callback is still running.
struct ServerThreadMark {
  ServerThreadMark() { onServerThread = true; }
  ~ServerThreadMark() { onServerThread = false; }
};

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(MG_FEATURES_WEBSOCKET); });
}

HttpServer::Mount parsePattern(const std::string& pattern) {
  HttpServer::Mount m;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
    m.prefix = pattern.substr(0, pattern.size() - 2);
  } else {
    m.prefix = pattern;
    m.exact = true;
  }
  return m;
}

// civetweb's own pattern for a mount (its handlers pick websocket upgrades by it).
std::string civetPattern(const HttpServer::Mount& m) {
  if (m.exact) return m.prefix + "$";
  if (m.prefix.empty()) return "**";
  return m.prefix + "$|" + m.prefix + "/**";
}

HttpServerRequest readRequest(const mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  HttpServerRequest request;
  request.method = info->request_method ? info->request_method : "";
  request.rawPath = info->local_uri_raw ? info->local_uri_raw : "";
  // Decoded once, here: routing works on path, while rawPath keeps the spelling the client sent.
  request.path = http::percentDecode(request.rawPath);
  request.queryString = info->query_string ? info->query_string : "";
  request.peerAddress = info->remote_addr;
  request.peerPort = info->remote_port;
  for (int i = 0; i < info->num_headers; ++i) {
    const auto& h = info->http_headers[i];
    // Repeated headers stay separate entries, which lets hasAmbiguousFraming() notice a second
    // Content-Length.
    request.headers.emplace_back(h.name ? h.name : "", h.value ? h.value : "");
  }
  return request;
}

class ConnectionSink : public HttpResponseSink {
 public:
  // headOnly: the answer to HEAD, whose body is left out.
  explicit ConnectionSink(mg_connection* connection, bool headOnly = false)
      : connection_(connection), headOnly_(headOnly) {}

  // The choice made here binds the calls after it: with a contentLength the body goes through
  // sendBody(), without one through sendChunk() and a final endChunks(). A HEAD answer gets the
  // same header lines and nothing after them.
  void sendHead(int status, const Headers& headers, std::optional<size_t> contentLength) override {
    mg_response_header_start(connection_, status);
    for (const auto& [name, value] : headers) mg_response_header_add(connection_, name.c_str(), value.c_str(), -1);
    if (contentLength)
      mg_response_header_add(connection_, "Content-Length", std::to_string(*contentLength).c_str(), -1);
    else
      mg_response_header_add(connection_, "Transfer-Encoding", "chunked", -1);
    // civetweb formats the Date header with gmtime(), whose one static buffer concurrent request
    // threads would overwrite under each other.
    static std::mutex dateFormatting;
    // The mutex is static, so sinks of several servers in one process share it, just as they share
    // the buffer.
    std::lock_guard lock(dateFormatting);
    mg_response_header_send(connection_);
  }
  void sendBody(std::string_view bytes) override {
    if (!headOnly_) mg_write(connection_, bytes.data(), bytes.size());
  }
  void sendChunk(std::string_view bytes) override {
    if (!headOnly_) mg_send_chunk(connection_, bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  void endChunks() override {
    // A chunk of length 0 marks the end of a chunked body; without it a client on a kept-alive
    // connection would go on waiting.
    if (!headOnly_) mg_send_chunk(connection_, "", 0);
  }

 private:
  mg_connection* connection_;
  bool headOnly_;
};

// Answers a request that goes no further with a short error page and ends the connection after it,
// so nothing the client sent behind the head is read as another request. Written by hand: before
// its handler runs, civetweb's header functions refuse an upgrade request's connection.
void refuse(const mg_connection* constConnection, int status) {
  auto* connection = const_cast<mg_connection*>(constConnection);
  mg_disable_connection_keep_alive(connection);
  std::string body = "<html><body><h2>" + std::to_string(status) + " " + http::reasonText(status) + "</h2></body></html>\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http::reasonText(status) +
                     "\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  // Tells the client which version to try again with.
  if (status == 426) head += "Sec-WebSocket-Version: 13\r\n";
  std::string all = head + "\r\n" + body;
  mg_write(connection, all.data(), all.size());
}

// An upgrade request let through the connect callback, waiting on its thread for civetweb's ready
// callback. civetweb may still fail the handshake and then calls neither ready nor close, so nothing
// is made for the connection until it is ready; a failed one is replaced by the thread's next upgrade.
struct PendingUpgrade {
  const mg_connection* connection = nullptr;
  HttpServerRequest request;
  const HttpServer::Mount* mount = nullptr;
};
thread_local std::optional<PendingUpgrade> pendingUpgrade;

HttpServer* serverOf(const mg_connection* connection) {
  return static_cast<HttpServer*>(mg_get_user_data(mg_get_context(connection)));
}

// What a websocket connection carries in civetweb's connection data.
struct SessionHolder {
  WebSocketSessionPtr session;
  const HttpServer::Mount* mount;
  // Stays abnormal when the socket ends without a close frame. handleFrame() and closeWith()
  // overwrite it, and wsClose() reports whatever stands here.
  int closeStatus = websocket::kCloseAbnormal;
  std::string closeReason;
};

using log::guarded;

}  // namespace

// civetweb calls these with the server as callback data.
struct HttpServerCallbacks {
  // A non-zero result tells civetweb that the message has been dealt with, so it writes nothing to
  // a log of its own.
  static int logMessage(const mg_connection*, const char*) { return 1; }

  static int http(mg_connection* connection, void* server) {
    ServerThreadMark mark;
    try {
      return static_cast<HttpServer*>(server)->handleHttp(connection);
    } catch (...) {
      // civetweb is C code, and an exception must not unwind through its frames; the callbacks
      // that run handlers or build requests therefore catch everything.
      return 500;
    }
  }

  static int initConnection(const mg_connection* connection, void**) {
    serverOf(connection)->watch_.connectionOpened();
    return 0;
  }

  static void connectionClose(const mg_connection* connection) {
    const mg_request_info* info = mg_get_request_info(connection);
    if (info) serverOf(connection)->watch_.connectionClosing(info->remote_addr, info->remote_port);
  }

  // Runs for every request head, upgrades included, before civetweb looks at it further.
  static int beginRequest(mg_connection* connection) {
    ServerThreadMark mark;
    try {
      HttpServer* server = serverOf(connection);
      HttpServerRequest request = readRequest(connection);
      // Comes before the other checks so that even a request refused below has its head recorded,
      // and the watch does not take the connection for a late one. A non-zero return from this
      // callback tells civetweb the request is already answered; 0 lets it carry on.
      if (!server->watch_.engage(request.peerAddress, request.peerPort)) {
        refuse(connection, 503);
        return 503;
      }
      if (http::hasAmbiguousFraming(request)) {
        refuse(connection, 400);
        return 400;
      }
      if (http::isWebSocketUpgrade(request)) {
        const HttpServer::Mount* mount = server->route(request.path, request.pathInfo);
        // The path is judged before the handshake, so an upgrade to an unknown path or a plain
        // HTTP mount gets 404 even when its key or version is wrong too.
        std::optional<int> refusal = !mount || !mount->webSocket ? 404 : http::handshakeRefusal(request);
        if (refusal) {
          refuse(connection, *refusal);
          return *refusal;
        }
      }
      return 0;
    } catch (...) {
      return 500;
    }
  }

  static int wsConnect(const mg_connection* connection, void* data) {
    ServerThreadMark mark;
    auto* server = static_cast<HttpServer*>(data);
    // Drops what an earlier handshake that failed on this thread may have left behind.
    pendingUpgrade.reset();
    try {
      HttpServerRequest request = readRequest(connection);
      const HttpServer::Mount* mount = server->route(request.path, request.pathInfo);
      // For this callback 1 refuses the websocket and 0 accepts it. The request is read and routed
      // again because beginRequest keeps nothing for later callbacks.
      if (!mount || !mount->webSocket) return 1;
      pendingUpgrade = PendingUpgrade{connection, std::move(request), mount};
      return 0;
    } catch (...) {
      return 1;
    }
  }

  static void wsReady(mg_connection* connection, void* data) {
    ServerThreadMark mark;
    auto* server = static_cast<HttpServer*>(data);
    // The pointer comparison keeps a leftover of another connection from being used for this one.
    if (!pendingUpgrade || pendingUpgrade->connection != connection) return;
    PendingUpgrade upgrade = std::move(*pendingUpgrade);
    pendingUpgrade.reset();
    guarded("WebSocket connect", [&] {
      uint64_t id;
      {
        std::lock_guard lock(server->sessionsMutex_);
        id = server->nextSessionId_++;
      }
      auto holder = std::make_unique<SessionHolder>();
      holder->session = std::make_shared<WebSocketServerSession>(id, std::move(upgrade.request), *server->sender_,
                                                                 server->options_.maxMessageBytes);
      holder->mount = upgrade.mount;
      holder->session->attach(connection);
      {
        // The session is attached and listed before onConnect runs, so openWebSockets() called
        // from the handler already counts it.
        std::lock_guard lock(server->sessionsMutex_);
        server->sessions_.insert(holder->session);
      }
      // From here civetweb's connection data owns the holder, and wsClose() frees it. The
      // hand-over comes before onConnect so that an exception thrown there cannot destroy a holder
      // that later frames still need.
      SessionHolder* owned = holder.release();
      mg_set_user_connection_data(connection, owned);
      if (owned->mount->ws.onConnect) owned->mount->ws.onConnect(owned->session);
    });
  }

  static int wsData(mg_connection* connection, int flags, char* data, size_t length, void*) {
    ServerThreadMark mark;
    try {
      // civetweb reads on after a 1 and closes the connection after a 0; handleFrame() follows the
      // same rule.
      return handleFrame(connection, flags, std::string_view(data, length));
    } catch (...) {
      return 0;  // a frame that cannot be handled (out of memory) ends its connection
    }
  }

  // Sends the close frame and ends the connection; the close callback reports status and reason.
  static int closeWith(SessionHolder& holder, int status, const std::string& reason) {
    holder.session->writeClose(status, reason);
    holder.closeStatus = status;
    holder.closeReason = reason;
    return 0;
  }

  static int handleFrame(mg_connection* connection, int flags, std::string_view data) {
    auto* holder = static_cast<SessionHolder*>(mg_get_user_connection_data(connection));
    // wsReady() did not get as far as storing a holder, so there is no session to feed and the
    // connection ends.
    if (!holder) return 0;
    using Action = websocket::MessageAssembler::Result::Action;
    auto& session = holder->session;
    // The low four bits are the opcode, 0x80 marks the last fragment and 0x70 covers the three
    // reserved bits. Flags of 0x81 thus mean opcode 1, complete, no reserved bit; 0x01 would be
    // the first fragment of a longer text.
    auto result = session->assembler().feed(flags & 0x0f, (flags & 0x80) != 0, data, (flags & 0x70) != 0);
    const auto& ws = holder->mount->ws;
    switch (result.action) {
      case Action::None:
        return 1;
      case Action::Text:
        if (ws.onText) guarded("WebSocket text", [&] { ws.onText(session, result.payload); });
        return 1;
      case Action::Ping:
        session->writeNow(websocket::kOpPong, result.payload);
        return 1;
      case Action::Close: {
        // The "no status" code is for reporting only and must not travel in a close frame. A peer
        // that gave no status gets a normal close back, while closeStatus keeps the original for
        // onClose.
        int status = result.closeStatus == websocket::kCloseNoStatus ? websocket::kCloseNormal : result.closeStatus;
        session->writeClose(status, {});
        holder->closeStatus = result.closeStatus;
        holder->closeReason = result.payload;
        return 0;
      }
      case Action::TooBig:
        if (ws.onError) guarded("WebSocket error", [&] { ws.onError(session, "message too big"); });
        return closeWith(*holder, websocket::kCloseTooBig, "message too big");
      case Action::ProtocolError:
        return closeWith(*holder, websocket::kCloseProtocolError, "protocol error");
      case Action::InvalidData:
        return closeWith(*holder, websocket::kCloseInvalidData, "invalid UTF-8");
    }
    return 1;
  }

  static void wsClose(const mg_connection* connection, void* data) {
    ServerThreadMark mark;
    auto* server = static_cast<HttpServer*>(data);
    auto* holder = static_cast<SessionHolder*>(mg_get_user_connection_data(connection));
    if (!holder) return;
    // Cleared first, so that no later callback on this connection can find a holder that is about
    // to be freed; owned then keeps it alive until onClose has returned.
    mg_set_user_connection_data(connection, nullptr);
    std::unique_ptr<SessionHolder> owned(holder);
    guarded("WebSocket close", [&] {
      owned->session->markClosed(owned->closeStatus, owned->closeReason);
      {
        std::lock_guard lock(server->sessionsMutex_);
        // Removed before onClose runs, so the handler sees a count without this session. The
        // object itself lives on for as long as someone holds its shared pointer.
        server->sessions_.erase(owned->session);
      }
      if (owned->mount->ws.onClose) owned->mount->ws.onClose(owned->session, owned->closeStatus, owned->closeReason);
    });
  }
};

HttpServer::HttpServer(HttpServerOptions options)
    : options_(std::move(options)),
      sender_(std::make_unique<WebSocketServerSender>(options_.senderThreads)),
      watch_({options_.maxConnectionsPerPeer, std::chrono::milliseconds(options_.headTimeoutMs)}) {
  // With port 0 the system picks a free one and start() stores it here, so a stop() followed by
  // start() asks for the same port again.
  boundPort_ = options_.port;
}

HttpServer::~HttpServer() {
  // stop() throws when called on a server thread, and an exception leaving a destructor would end
  // the process.
  try {
    stop();
  } catch (const std::exception& e) {
    log::failure("HTTP server stop", e);
  } catch (...) {
    log::failure("HTTP server stop", "unknown failure");
  }
}

void HttpServer::mount(const std::string& pattern, HttpHandler handler) {
  auto m = std::make_unique<Mount>(parsePattern(pattern));
  m->http = std::move(handler);
  mounts_.push_back(std::move(m));
}

void HttpServer::mountWebSocket(const std::string& pattern, WebSocketHandlers handlers) {
  auto m = std::make_unique<Mount>(parsePattern(pattern));
  m->webSocket = true;
  m->ws = std::move(handlers);
  mounts_.push_back(std::move(m));
}

void HttpServer::addFilter(HttpFilter filter) { filters_.push_back(std::move(filter)); }

const HttpServer::Mount* HttpServer::route(const std::string& path, std::optional<std::string>& pathInfo) const {
  const Mount* best = nullptr;
  for (const auto& m : mounts_) {
    if (m->exact) {
      if (path == m->prefix) {
        pathInfo.reset();
        return m.get();
      }
      continue;
    }
    bool matches = m->prefix.empty() || path == m->prefix ||
                   (path.size() > m->prefix.size() && path.compare(0, m->prefix.size(), m->prefix) == 0 &&
                    path[m->prefix.size()] == '/');
    if (matches && (!best || m->prefix.size() > best->prefix.size())) best = m.get();
  }
  if (best) {
    if (path == best->prefix)
      pathInfo.reset();
    else
      pathInfo = path.substr(best->prefix.size());
  }
  return best;
}

void HttpServer::start() {
  std::lock_guard lock(lifecycle_);
  if (context_) return;
  initLibraryOnce();

  std::string ports = std::to_string(boundPort_);
  if (!options_.host.empty()) ports = options_.host + ":" + ports;
  std::string threads = std::to_string(options_.threads);
  const char* config[] = {"listening_ports", ports.c_str(), "num_threads", threads.c_str(),
                          // Paths arrive undecoded, so handlers can tell %2e%2e from a plain name.
                          "decode_url", "no", "enable_keep_alive", "yes", "tcp_nodelay", "1",
                          // An idle websocket stays connected through any number of read time-outs;
                          // a long one keeps its thread asleep. stop() shuts the sockets down instead.
                          "websocket_timeout_ms", "3600000", nullptr};
  mg_callbacks callbacks;
  // Callbacks left null are skipped by civetweb, so the fields not set below must be zero.
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.log_message = &HttpServerCallbacks::logMessage;
  callbacks.init_connection = &HttpServerCallbacks::initConnection;
  callbacks.connection_close = &HttpServerCallbacks::connectionClose;
  callbacks.begin_request = &HttpServerCallbacks::beginRequest;
  mg_init_data init;
  std::memset(&init, 0, sizeof init);
  init.callbacks = &callbacks;
  init.user_data = this;
  init.configuration_options = config;
  char errorText[256] = {0};
  unsigned errorCode = 0;
  mg_error_data error;
  std::memset(&error, 0, sizeof error);
  error.code = &errorCode;
  error.text = errorText;
  error.text_buffer_size = sizeof errorText;

  mg_context* context = mg_start2(&init, &error);
  // Thrown while context_ is still null, so the server counts as stopped and start() may be tried
  // again.
  if (!context) throw HttpServerError("cannot start HTTP server on " + ports + ": " + errorText);

  mg_set_request_handler(context, "**", &HttpServerCallbacks::http, this);
  for (const auto& m : mounts_) {
    if (!m->webSocket) continue;
    mg_set_websocket_handler(context, civetPattern(*m).c_str(), &HttpServerCallbacks::wsConnect,
                             &HttpServerCallbacks::wsReady, &HttpServerCallbacks::wsData,
                             &HttpServerCallbacks::wsClose, this);
  }
  mg_server_port bound[4];
  int n = mg_get_server_ports(context, 4, bound);
  if (n > 0) boundPort_ = bound[0].port;
  // The watch recognises sockets by their local port, so it can start only once the port actually
  // bound is known.
  watch_.start(boundPort_);
  context_ = context;
}

void HttpServer::stop() {
  // mg_stop() waits for civetweb's threads to end, so one of them calling it would wait for
  // itself. Checked before the lock is taken, so such a call fails at once instead of blocking.
  if (onServerThread) throw HttpServerError("the HTTP server cannot be stopped from one of its own threads");
  std::lock_guard lock(lifecycle_);
  if (!context_) return;
  // civetweb's threads look at its stop flag only between polls of up to 2 s. A connection wakes the
  // listener, and shutting the sockets down ends every connection's read, so stopping takes
  // milliseconds.
  std::atomic<bool> stopped{false};
  std::string host = options_.host.empty() ? "127.0.0.1" : options_.host;
  // Works alongside mg_stop(), which blocks until the threads are gone. It repeats because a
  // connection may still be accepted after one round of shutdowns; the next round, some 20 ms
  // later, catches it.
  std::thread waker([&] {
    while (!stopped) {
      watch_.shutdownAll();
      QTcpSocket socket;
      socket.connectToHost(QString::fromStdString(host), static_cast<quint16>(boundPort_));
      socket.waitForConnected(100);
      socket.abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  mg_stop(context_);
  stopped = true;
  // The thread uses stopped and host by reference, so it has to end before they go out of scope.
  waker.join();
  watch_.stop();
  context_ = nullptr;
}

bool HttpServer::isRunning() const {
  std::lock_guard lock(lifecycle_);
  return context_ != nullptr;
}

int HttpServer::port() const {
  std::lock_guard lock(lifecycle_);
  return boundPort_;
}

// Counts connections whose head has arrived; sockets that have sent nothing yet are left out.
int HttpServer::openConnections() const { return watch_.engagedConnections(); }

int HttpServer::openWebSockets() const {
  std::lock_guard lock(sessionsMutex_);
  return static_cast<int>(sessions_.size());
}

std::string HttpServer::knownMimeType(const std::string& fileName) {
  const char* type = mg_get_builtin_mime_type(fileName.c_str());
  std::string result = type ? type : "";
  // civetweb answers text/plain for names it does not know; only ".txt" is truly plain text.
  if (result == "text/plain") {
    auto dot = fileName.rfind('.');
    std::string suffix = dot == std::string::npos ? "" : fileName.substr(dot);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
    // "notes.TXT" passes because the suffix is lowered first; "README" and "data.xyz" give an
    // empty result, meaning the type is not known.
    if (suffix != ".txt") return {};
  }
  return result;
}

int HttpServer::handleHttp(mg_connection* connection) {
  HttpServerRequest request = readRequest(connection);
  ConnectionSink sink(connection, request.method == "HEAD");
  HttpServerResponse response(sink);
  const Mount* mount = nullptr;
  // A NUL in the decoded path would end the name early in C file functions, so a handler could
  // check one name and open another. Targets that are not paths, such as "*", are turned away here
  // too.
  if (request.path.find('\0') != std::string::npos || request.rawPath.empty() || request.rawPath[0] != '/') {
    response.sendError(400);
  } else if (!(mount = route(request.path, request.pathInfo))) {
    response.sendError(404);
  } else if (mount->webSocket) {
    response.sendError(400, "websocket upgrade expected");
  } else {
    const mg_request_info* info = mg_get_request_info(connection);
    // A body of known length is refused before any of it is read. A chunked one has no length,
    // civetweb reports -1, and it passes on to the count in the loop below.
    if (info->content_length > static_cast<long long>(options_.maxBodyBytes)) {
      response.sendError(413);
    } else {
      char buffer[8192];
      int n;
      while ((n = mg_read(connection, buffer, sizeof buffer)) > 0) {
        request.body.append(buffer, static_cast<size_t>(n));
        // Stops at the first piece that crosses the limit, so the body holds at most maxBodyBytes
        // + 8192 bytes.
        if (request.body.size() > options_.maxBodyBytes) break;
      }
      if (request.body.size() > options_.maxBodyBytes)
        response.sendError(413);
      else
        runChain(request, response, mount->http);
    }
  }
  response.finish();
  return response.status();
}

void HttpServer::runChain(const HttpServerRequest& request, HttpServerResponse& response, const HttpHandler& handler) {
  try {
    size_t index = 0;
    // Each call advances index, so with two filters the calls reach filter 0, filter 1 and then
    // the handler. A filter that does not call next ends the chain, and its own response stands.
    // next and index live in this frame, so a filter must not keep next for use after it returns.
    std::function<void()> next = [&] {
      if (index < filters_.size()) {
        const HttpFilter& filter = filters_[index++];
        filter(request, response, next);
      } else if (handler) {
        handler(request, response);
      }
    };
    next();
  } catch (const std::exception& e) {
    log::failure("HTTP " + request.method + " " + request.path, e);
    // Once the head has been sent the status can no longer change, so a later failure is only
    // logged.
    if (!response.isCommitted()) response.sendError(500);
  } catch (...) {
    log::failure("HTTP " + request.method + " " + request.path, "unknown failure");
    if (!response.isCommitted()) response.sendError(500);
  }
}

}  // namespace brelvox
