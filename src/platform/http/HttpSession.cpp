#include "platform/http/HttpSession.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/Text.h"
#include "platform/http/HttpRequestChecks.h"
#include "platform/http/WebSocketServerConnection.h"

namespace brelvox {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kHeadLimit = 16 * 1024;
// Answers up to this size are written after the handler returns, so a slow reader holds no handler thread.
constexpr size_t kStreamFlushBytes = 1024 * 1024;
constexpr int kLingerMs = 1000;

// The request was malformed, as opposed to the connection failing.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Collects the answer of one handler; a streamed body goes out whenever enough of it has gathered.
class SessionSink : public HttpResponseSink {
 public:
  SessionSink(HttpSession& session, http::ConnectionMode mode, bool headOnly)
      : session_(session), mode_(mode), headOnly_(headOnly) {}

  void sendHead(int status, const Headers& headers, std::optional<size_t> contentLength) override {
    if (!contentLength && mode_.http10) mode_.keepAlive = false;  // the end of the body is the end of the connection
    out_ += http::responseHead(status, headers, contentLength, mode_);
  }
  void sendBody(std::string_view bytes) override {
    if (!headOnly_) out_.append(bytes);
  }
  void sendChunk(std::string_view bytes) override {
    if (headOnly_) return;
    if (mode_.http10)
      out_.append(bytes);
    else
      http::appendChunk(out_, bytes);
    if (out_.size() >= kStreamFlushBytes && !broken_) broken_ = !session_.writeFromHandler(std::exchange(out_, {}));
  }
  void endChunks() override {
    if (!headOnly_ && !mode_.http10) out_.append(http::kLastChunk);
  }

  std::string take() { return std::exchange(out_, {}); }
  bool broken() const { return broken_; }
  bool keepAlive() const { return mode_.keepAlive; }

 private:
  HttpSession& session_;
  http::ConnectionMode mode_;
  bool headOnly_;
  std::string out_;
  bool broken_ = false;
};

HttpServerRequest requestOf(const bhttp::request<bhttp::string_body>& message, const std::string& peerAddress,
                            int peerPort) {
  HttpServerRequest request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  size_t question = target.find('?');
  request.rawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.queryString = std::string(target.substr(question + 1));
  request.path = http::percentDecode(request.rawPath);
  request.peerAddress = peerAddress;
  request.peerPort = peerPort;
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  return request;
}

}  // namespace

HttpSession::HttpSession(HttpServerCore& core, net::ip::tcp::socket socket, std::optional<ConnectionTicket> ticket)
    : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()), ticket_(std::move(ticket)) {
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    peerAddress_ = http::addressText(remote.address());
    peerPort_ = remote.port();
  }
}

void HttpSession::start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->ticket_)
      self->refuse(503);
    else
      self->waitForRequest();
  });
}

void HttpSession::abort() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->handlerTail_);
    self->closeSocket();
  });
}

void HttpSession::closeSocket() {
  disarm();
  // The waiting timer holds the session; without it the session ends with its last socket callback.
  timer_.cancel();
  timerExpiry_.reset();
  error_code ignored;
  socket_.close(ignored);
}

// A deadline moves with each step of an exchange, several times per request; the timer is set again
// only when the deadline comes before the wait already under way, and a wait that ends early waits
// on for the rest.
void HttpSession::arm(int milliseconds, Deadline what) {
  if (milliseconds <= 0) return disarm();
  armed_ = what;
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (!timerExpiry_ || *timerExpiry_ > deadline_) waitUntil(deadline_);
}

void HttpSession::waitUntil(std::chrono::steady_clock::time_point expiry) {
  timerExpiry_ = expiry;
  timer_.expires_at(expiry);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    std::lock_guard lock(self->handlerTail_);
    // Aborted: the timer was set again or the socket closed, and the newer wait or the close decides.
    if (ec) return;
    self->timerExpiry_.reset();
    if (self->armed_ == Deadline::None) return;
    if (std::chrono::steady_clock::now() < self->deadline_) return self->waitUntil(self->deadline_);
    Deadline what = std::exchange(self->armed_, Deadline::None);
    error_code ignored;
    if (what == Deadline::Head || what == Deadline::Body) {
      // The read ends with operation_aborted, and its handler answers 408.
      self->timedOut_ = true;
      self->socket_.cancel(ignored);
    } else {
      self->socket_.close(ignored);
    }
  });
}

void HttpSession::disarm() { armed_ = Deadline::None; }

void HttpSession::waitForRequest() {
  if (served_ == 0 || buffer_.size() > 0) {
    readHead();
    return;
  }
  // Between requests of a kept-alive connection the wait for the first byte has its own deadline.
  arm(core_.options.keepAliveTimeoutMs, Deadline::Idle);
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
    self->disarm();
    if (ec) return self->closeSocket();
    self->buffer_.commit(n);
    self->readHead();
  });
}

void HttpSession::readHead() {
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  parser_->body_limit(core_.options.maxBodyBytes);
  timedOut_ = false;
  arm(core_.options.headTimeoutMs, Deadline::Head);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
}

void HttpSession::onHead(error_code ec) {
  disarm();
  if (timedOut_) return refuse(408);
  if (ec == bhttp::error::body_limit) return refuse(413);
  if (ec && (ec == bhttp::error::end_of_stream || !isParseError(ec))) return closeSocket();
  if (ec) return refuse(400);

  auto& message = parser_->get();
  request_ = requestOf(message, peerAddress_, peerPort_);
  if (http::hasAmbiguousFraming(request_)) return refuse(400);
  if (http::isWebSocketUpgrade(request_)) {
    const HttpServer::Mount* mount = core_.route(request_.path, request_.pathInfo);
    std::optional<int> refused = !mount || !mount->webSocket ? 404 : http::handshakeRefusal(request_);
    if (refused) return refuse(*refused);
    auto connection = std::make_shared<WebSocketServerConnection>(core_, std::move(socket_), std::move(*ticket_),
                                                                  parser_->release(), std::move(request_), *mount);
    ticket_.reset();
    timer_.cancel();
    timerExpiry_.reset();
    connection->start();
    return;
  }

  mode_.http10 = message.version() < 11;
  mode_.keepAlive = message.keep_alive();
  headOnly_ = message.method() == bhttp::verb::head;
  const std::string& path = request_.path;
  mount_ = nullptr;
  if (path.find('\0') != std::string::npos || request_.rawPath.empty() || request_.rawPath[0] != '/')
    return answerNow(400, {});
  if (!(mount_ = core_.route(path, request_.pathInfo))) return answerNow(404, {});
  if (mount_->webSocket) return answerNow(400, "websocket upgrade expected");
  if (parser_->is_done()) return runHandler();
  if (text::equalsIgnoreCase(request_.header("Expect").value_or(""), "100-continue")) {
    static const auto kContinue = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    return writeThen(kContinue, [self = shared_from_this()](bool written) {
      if (!written) return self->closeSocket();
      self->readBody();
    });
  }
  readBody();
}

void HttpSession::readBody() {
  arm(core_.options.bodyTimeoutMs, Deadline::Body);
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void HttpSession::onBody(error_code ec) {
  disarm();
  if (timedOut_) return refuse(408);
  if (ec == bhttp::error::body_limit) return refuse(413);
  if (ec && isParseError(ec)) return refuse(400);
  if (ec) return closeSocket();
  request_.body = std::move(parser_->get().body());
  runHandler();
}

void HttpSession::runHandler() {
  parser_.reset();
  core_.pool.post([self = shared_from_this()] {
    SessionSink sink(*self, self->mode_, self->headOnly_);
    {
      HttpServerResponse response(sink);
      self->core_.runChain(self->request_, response, self->mount_->http);
      response.finish();
    }
    self->finishFromHandler(sink.take(), sink.keepAlive() && !sink.broken());
  });
}

// On the handler thread, while nothing else of the connection runs but an abort or a deadline: what
// the socket takes at once goes now, the rest through the strand under the write deadline.
void HttpSession::finishFromHandler(std::string bytes, bool keepAlive) {
  {
    std::lock_guard lock(handlerTail_);
    if (!socket_.is_open()) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n =
          ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      else
        return closeSocket();
    }
    if (sent == bytes.size()) return answered(true, keepAlive);
    bytes.erase(0, sent);
  }
  auto rest = std::make_shared<const std::string>(std::move(bytes));
  net::post(socket_.get_executor(), [self = shared_from_this(), rest, keepAlive] {
    self->writeThen(rest, [self, keepAlive](bool written) { self->answered(written, keepAlive); });
  });
}

// Answers on the I/O thread a request that goes no further than its head; the body, if any, is not
// read, so the connection ends after it unless there is none.
void HttpSession::answerNow(int status, const std::string& message) {
  if (!parser_->is_done()) mode_.keepAlive = false;
  SessionSink sink(*this, mode_, headOnly_);
  {
    HttpServerResponse response(sink);
    response.sendError(status, message);
    response.finish();
  }
  bool keepAlive = sink.keepAlive();
  parser_.reset();
  writeThen(std::make_shared<const std::string>(sink.take()),
            [self = shared_from_this(), keepAlive](bool written) { self->answered(written, keepAlive); });
}

void HttpSession::answered(bool written, bool keepAlive) {
  if (!written) return closeSocket();
  if (!keepAlive) return lingerAndClose();
  ++served_;
  request_ = {};
  waitForRequest();
}

void HttpSession::refuse(int status) {
  parser_.reset();
  writeThen(std::make_shared<const std::string>(http::refusal(status)), [self = shared_from_this()](bool written) {
    if (written)
      self->lingerAndClose();
    else
      self->closeSocket();
  });
}

void HttpSession::writeThen(const std::shared_ptr<const std::string>& bytes, std::function<void(bool)> then) {
  arm(core_.options.writeTimeoutMs, Deadline::Write);
  net::async_write(socket_, net::buffer(*bytes),
                   [self = shared_from_this(), bytes, then = std::move(then)](error_code ec, size_t) {
                     self->disarm();
                     then(!ec);
                   });
}

bool HttpSession::writeFromHandler(std::string bytes) {
  std::promise<bool> written;
  auto result = written.get_future();
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  net::post(socket_.get_executor(), [self = shared_from_this(), shared, &written] {
    self->writeThen(shared, [&written](bool ok) { written.set_value(ok); });
  });
  // The write deadline ends the wait when the client takes nothing.
  return result.get();
}

// Closes the sending side and reads what the client still sends until it closes too, so that a
// refusal is not lost to a reset by bytes the server did not read.
void HttpSession::lingerAndClose() {
  error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  arm(kLingerMs, Deadline::Linger);
  auto discard = std::make_shared<std::array<char, 4096>>();
  struct Reader {
    std::shared_ptr<HttpSession> self;
    std::shared_ptr<std::array<char, 4096>> discard;
    void operator()(error_code ec, size_t) {
      if (ec) return self->closeSocket();
      self->socket_.async_read_some(net::buffer(*discard), std::move(*this));
    }
  };
  socket_.async_read_some(net::buffer(*discard), Reader{shared_from_this(), discard});
}

}  // namespace brelvox
