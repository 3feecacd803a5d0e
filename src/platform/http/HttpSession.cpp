#include "platform/http/HttpSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/http/HttpRequestChecks.h"
#include "platform/http/WebSocketServerConnection.h"

namespace brelvox {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kHeadLimit = 16 * 1024;
// A streamed body goes out in steps of this size, one at a time: the window a slow reader holds.
constexpr size_t kStreamStepBytes = 256 * 1024;
// A read buffer that grew for a large body is not kept for the rest of the connection.
constexpr size_t kKeptBuffer = 64 * 1024;
constexpr int kLingerMs = 1000;

// The request was malformed, as opposed to the connection failing.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Collects the answer of one handler; it goes out once the handler has returned, a streamed body
// after it in steps.
class SessionSink : public HttpResponseSink {
 public:
  SessionSink(http::ConnectionMode mode, bool headOnly) : mode_(mode), headOnly_(headOnly) {}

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
  }
  void endChunks() override {
    // A stream's last chunk follows the stream.
    if (!headOnly_ && !mode_.http10 && !source_) out_.append(http::kLastChunk);
  }
  void sendStream(HttpBodySource source) override {
    if (!headOnly_) source_ = std::move(source);
  }

  std::string take() { return std::exchange(out_, {}); }
  HttpBodySource takeSource() { return std::exchange(source_, nullptr); }
  bool keepAlive() const { return mode_.keepAlive; }

 private:
  http::ConnectionMode mode_;
  bool headOnly_;
  std::string out_;
  HttpBodySource source_;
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

HttpSession::HttpSession(HttpServerCore& core, net::ip::tcp::socket socket, ConnectionTicket ticket)
    : core_(core),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      ticket_(std::move(ticket)),
      bodyHeld_(&core.reading, ticket_->peerAddress()) {
  error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    peerAddress_ = http::addressText(remote.address());
    peerPort_ = remote.port();
  }
}

void HttpSession::start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
}

void HttpSession::abort() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->handlerTail_);
    self->closeSocket();
  });
}

void HttpSession::closeSocket() {
  disarm();
  stream_ = nullptr;
  setBusy(false);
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
  parser_->body_limit(core_.largestBody);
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
    // Frames the client sent right behind its upgrade request are read already.
    std::string early = boost::beast::buffers_to_string(buffer_.data());
    auto connection =
        std::make_shared<WebSocketServerConnection>(core_, std::move(socket_), std::move(*ticket_), parser_->release(),
                                                    std::move(request_), *mount, std::move(early));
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
  // A body is read only for a route that takes one, and only as much as it takes.
  auto declared = parser_->content_length();
  if (mount_->maxBodyBytes == 0 || (declared && *declared > mount_->maxBodyBytes)) return answerNow(413, {});
  if (declared && !bodyHeld_.resize(static_cast<size_t>(*declared))) return answerNow(503, {});
  if (text::equalsIgnoreCase(request_.header("Expect").value_or(""), "100-continue")) {
    static const auto kContinue = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    return writeThen(kContinue, [self = shared_from_this()](bool written) {
      if (!written) return self->closeSocket();
      self->startBody();
    });
  }
  startBody();
}

void HttpSession::startBody() {
  arm(core_.options.bodyTimeoutMs, Deadline::Body);
  readBody();
}

// A step at a time, so that what the body holds is counted as it grows, chunked bodies too.
void HttpSession::readBody() {
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
}

void HttpSession::onBody(error_code ec) {
  if (!ec && !timedOut_) {
    const std::string& body = parser_->get().body();
    std::optional<int> refusal;
    if (body.size() > mount_->maxBodyBytes)
      refusal = 413;
    else if (!bodyHeld_.resize(std::max(bodyHeld_.bytes(), body.capacity() + buffer_.capacity())))
      refusal = 503;
    else if (!parser_->is_done())
      return readBody();
    if (refusal) {
      disarm();
      return refuse(*refusal);
    }
  }
  disarm();
  if (timedOut_) return refuse(408);
  if (ec == bhttp::error::body_limit) return refuse(413);
  if (ec && isParseError(ec)) return refuse(400);
  if (ec) return closeSocket();
  request_.body = std::move(parser_->get().body());
  if (buffer_.capacity() > kKeptBuffer) {
    boost::beast::flat_buffer kept;
    kept.commit(net::buffer_copy(kept.prepare(buffer_.size()), buffer_.data()));
    buffer_ = std::move(kept);
  }
  runHandler();
}

void HttpSession::runHandler() {
  parser_.reset();
  setBusy(true);
  core_.pool.post([self = shared_from_this()] {
    SessionSink sink(self->mode_, self->headOnly_);
    {
      HttpServerResponse response(sink);
      self->core_.runChain(self->request_, response, self->mount_->http);
      response.finish();
    }
    self->request_.body = {};
    self->bodyHeld_.resize(0);
    self->finishFromHandler(sink.take(), sink.keepAlive(), sink.takeSource());
  });
}

// On the handler thread, while nothing else of the connection runs but an abort or a deadline: what
// the socket takes at once goes now, the rest through the strand under the write deadline.
void HttpSession::finishFromHandler(std::string bytes, bool keepAlive, HttpBodySource source) {
  if (source) {
    // The head and what was written before the stream go first; the stream's steps follow them.
    auto head = std::make_shared<const std::string>(std::move(bytes));
    net::post(socket_.get_executor(),
              [self = shared_from_this(), head, keepAlive, source = std::move(source)]() mutable {
                if (!self->socket_.is_open()) return;
                self->stream_ = std::move(source);
                self->streamKeepAlive_ = keepAlive;
                self->writeThen(head, [self](bool written) {
                  if (!written) return self->closeSocket();
                  self->streamStep();
                });
              });
    return;
  }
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

// On the strand, once the step before is written: the next step is read on the pool, and written
// from the strand again.
void HttpSession::streamStep() {
  if (!stream_) return closeSocket();
  core_.pool.post([self = shared_from_this(), source = stream_] {
    std::string step(kStreamStepBytes, '\0');
    std::ptrdiff_t n = -1;
    try {
      n = source(step.data(), step.size());
    } catch (const std::exception& e) {
      log::failure("HTTP stream", e);
    }
    auto framed = std::make_shared<std::string>();
    if (n > 0) {
      step.resize(std::min(static_cast<size_t>(n), step.size()));
      if (self->mode_.http10)
        *framed = std::move(step);
      else
        http::appendChunk(*framed, step);
    } else if (n == 0 && !self->mode_.http10) {
      framed->assign(http::kLastChunk);
    }
    net::post(self->socket_.get_executor(), [self, framed, n] {
      if (n < 0 || !self->stream_) return self->closeSocket();
      auto then = [self, n](bool written) {
        if (!written) return self->closeSocket();
        if (n > 0) return self->streamStep();
        self->stream_ = nullptr;
        self->answered(true, self->streamKeepAlive_);
      };
      if (framed->empty()) return then(true);
      self->writeThen(framed, then);
    });
  });
}

// Answers on the I/O thread a request that goes no further than its head; the body, if any, is not
// read, so the connection ends after it unless there is none.
void HttpSession::answerNow(int status, const std::string& message) {
  if (!parser_->is_done()) mode_.keepAlive = false;
  SessionSink sink(mode_, headOnly_);
  {
    HttpServerResponse response(sink);
    response.sendError(status, message);
    response.finish();
  }
  bool keepAlive = sink.keepAlive();
  parser_.reset();
  bodyHeld_.resize(0);
  writeThen(std::make_shared<const std::string>(sink.take()),
            [self = shared_from_this(), keepAlive](bool written) { self->answered(written, keepAlive); });
}

void HttpSession::answered(bool written, bool keepAlive) {
  setBusy(false);
  bodyHeld_.resize(0);
  if (!written) return closeSocket();
  if (!keepAlive) return lingerAndClose();
  ++served_;
  request_ = {};
  waitForRequest();
}

void HttpSession::refuse(int status) {
  parser_.reset();
  bodyHeld_.resize(0);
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
