#include "platform/http/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <QTcpSocket>
#include <civetweb.h>

#include "platform/Log.h"
#include "platform/http/WebSocketServerSender.h"

namespace brelvox {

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
  request.path = http::percentDecode(request.rawPath);
  request.queryString = info->query_string ? info->query_string : "";
  request.peerAddress = info->remote_addr;
  request.peerPort = info->remote_port;
  for (int i = 0; i < info->num_headers; ++i) {
    const auto& h = info->http_headers[i];
    request.headers.emplace_back(h.name ? h.name : "", h.value ? h.value : "");
  }
  return request;
}

class ConnectionSink : public HttpResponseSink {
 public:
  explicit ConnectionSink(mg_connection* connection) : connection_(connection) {}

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
    std::lock_guard lock(dateFormatting);
    mg_response_header_send(connection_);
  }
  void sendBody(std::string_view bytes) override { mg_write(connection_, bytes.data(), bytes.size()); }
  void sendChunk(std::string_view bytes) override {
    mg_send_chunk(connection_, bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  void endChunks() override { mg_send_chunk(connection_, "", 0); }

 private:
  mg_connection* connection_;
};

// What a websocket connection carries in civetweb's connection data.
struct SessionHolder {
  WebSocketSessionPtr session;
  const HttpServer::Mount* mount;
  int closeStatus = websocket::kCloseAbnormal;
  std::string closeReason;
};

using log::guarded;

}  // namespace

// civetweb calls these with the server as callback data.
struct HttpServerCallbacks {
  static int logMessage(const mg_connection*, const char*) { return 1; }

  static int http(mg_connection* connection, void* server) {
    ServerThreadMark mark;
    try {
      return static_cast<HttpServer*>(server)->handleHttp(connection);
    } catch (...) {
      return 500;
    }
  }

  static int wsConnect(const mg_connection* connection, void* data) {
    ServerThreadMark mark;
    auto* server = static_cast<HttpServer*>(data);
    try {
      HttpServerRequest request = readRequest(connection);
      const HttpServer::Mount* mount = server->route(request.path, request.pathInfo);
      if (!mount || !mount->webSocket) return 1;
      uint64_t id;
      {
        std::lock_guard lock(server->sessionsMutex_);
        id = server->nextSessionId_++;
      }
      auto session = std::make_shared<WebSocketServerSession>(id, std::move(request), *server->sender_,
                                                              server->options_.maxMessageBytes);
      mg_set_user_connection_data(connection, new SessionHolder{std::move(session), mount, websocket::kCloseAbnormal, {}});
      return 0;
    } catch (...) {
      return 1;
    }
  }

  static void wsReady(mg_connection* connection, void* data) {
    ServerThreadMark mark;
    auto* server = static_cast<HttpServer*>(data);
    auto* holder = static_cast<SessionHolder*>(mg_get_user_connection_data(connection));
    if (!holder) return;
    guarded("WebSocket connect", [&] {
      holder->session->attach(connection);
      {
        std::lock_guard lock(server->sessionsMutex_);
        server->sessions_.insert(holder->session);
      }
      if (holder->mount->ws.onConnect) holder->mount->ws.onConnect(holder->session);
    });
  }

  static int wsData(mg_connection* connection, int flags, char* data, size_t length, void*) {
    ServerThreadMark mark;
    try {
      return handleFrame(connection, flags, std::string_view(data, length));
    } catch (...) {
      return 0;  // a frame that cannot be handled (out of memory) ends its connection
    }
  }

  static int handleFrame(mg_connection* connection, int flags, std::string_view data) {
    auto* holder = static_cast<SessionHolder*>(mg_get_user_connection_data(connection));
    if (!holder) return 0;
    using Action = websocket::MessageAssembler::Result::Action;
    auto& session = holder->session;
    auto result = session->assembler().feed(flags & 0x0f, (flags & 0x80) != 0, data);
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
        int status = result.closeStatus == websocket::kCloseNoStatus ? websocket::kCloseNormal : result.closeStatus;
        session->writeClose(status, {});
        holder->closeStatus = result.closeStatus;
        holder->closeReason = result.payload;
        return 0;
      }
      case Action::TooBig:
        session->writeClose(websocket::kCloseTooBig, "message too big");
        holder->closeStatus = websocket::kCloseTooBig;
        holder->closeReason = "message too big";
        if (ws.onError) guarded("WebSocket error", [&] { ws.onError(session, "message too big"); });
        return 0;
      case Action::ProtocolError:
        session->writeClose(websocket::kCloseProtocolError, "protocol error");
        holder->closeStatus = websocket::kCloseProtocolError;
        holder->closeReason = "protocol error";
        return 0;
    }
    return 1;
  }

  static void wsClose(const mg_connection* connection, void* data) {
    ServerThreadMark mark;
    auto* server = static_cast<HttpServer*>(data);
    auto* holder = static_cast<SessionHolder*>(mg_get_user_connection_data(connection));
    if (!holder) return;
    mg_set_user_connection_data(connection, nullptr);
    std::unique_ptr<SessionHolder> owned(holder);
    guarded("WebSocket close", [&] {
      owned->session->markClosed(owned->closeStatus, owned->closeReason);
      {
        std::lock_guard lock(server->sessionsMutex_);
        server->sessions_.erase(owned->session);
      }
      if (owned->mount->ws.onClose) owned->mount->ws.onClose(owned->session, owned->closeStatus, owned->closeReason);
    });
  }
};

HttpServer::HttpServer(HttpServerOptions options)
    : options_(std::move(options)), sender_(std::make_unique<WebSocketServerSender>(options_.senderThreads)) {
  boundPort_ = options_.port;
}

HttpServer::~HttpServer() { stop(); }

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
                          // A websocket read that times out only makes its thread look at the stop
                          // flag (an idle client stays connected), so stop() returns quickly.
                          "websocket_timeout_ms", "250", nullptr};
  mg_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.log_message = &HttpServerCallbacks::logMessage;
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
  context_ = context;
}

void HttpServer::stop() {
  if (onServerThread) throw HttpServerError("the HTTP server cannot be stopped from one of its own threads");
  std::lock_guard lock(lifecycle_);
  if (!context_) return;
  // civetweb's listener looks at its stop flag only between polls of up to 2 s; a connection
  // wakes it at once, so stopping takes milliseconds.
  std::atomic<bool> stopped{false};
  std::string host = options_.host.empty() ? "127.0.0.1" : options_.host;
  std::thread waker([&] {
    while (!stopped) {
      QTcpSocket socket;
      socket.connectToHost(QString::fromStdString(host), static_cast<quint16>(boundPort_));
      socket.waitForConnected(100);
      socket.abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  mg_stop(context_);
  stopped = true;
  waker.join();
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
    if (suffix != ".txt") return {};
  }
  return result;
}

int HttpServer::handleHttp(mg_connection* connection) {
  ConnectionSink sink(connection);
  HttpServerResponse response(sink);
  HttpServerRequest request = readRequest(connection);
  const Mount* mount = nullptr;
  if (request.path.find('\0') != std::string::npos || request.rawPath.empty() || request.rawPath[0] != '/') {
    response.sendError(400);
  } else if (!(mount = route(request.path, request.pathInfo))) {
    response.sendError(404);
  } else if (mount->webSocket) {
    response.sendError(400, "websocket upgrade expected");
  } else {
    const mg_request_info* info = mg_get_request_info(connection);
    if (info->content_length > static_cast<long long>(options_.maxBodyBytes)) {
      response.sendError(413);
    } else {
      char buffer[8192];
      int n;
      while ((n = mg_read(connection, buffer, sizeof buffer)) > 0) {
        request.body.append(buffer, static_cast<size_t>(n));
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
    if (!response.isCommitted()) response.sendError(500);
  } catch (...) {
    log::failure("HTTP " + request.method + " " + request.path, "unknown failure");
    if (!response.isCommitted()) response.sendError(500);
  }
}

}  // namespace brelvox
