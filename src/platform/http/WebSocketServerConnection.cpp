/*
 * Runs a connection as two loops on one strand. The read loop goes from readNext to onRead, then
 * to deliver once a message is whole, and starts again when the pool has run the handler. The
 * write loop goes from writeNext to onWritten until the session's queue is empty. Closing the
 * socket, from a failed write, a timeout or another thread, makes the read fail, and that failure
 * leads to finish, which reports the end to the mount.
 */
#include "platform/http/WebSocketServerConnection.h"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "platform/Log.h"

namespace brelvox {

namespace net = boost::asio;
namespace beastws = boost::beast::websocket;

namespace {

// A large message leaves its buffer this big at most while the connection idles.
constexpr size_t kKeptReadBuffer = 64 * 1024;
// A message is read in steps of this size, each counted before the next.
constexpr size_t kReadStep = 64 * 1024;
constexpr int kLastCloseCode = 4999;
constexpr int kLingerMs = 1000;

// Zero or a negative setting turns the timeout off.
std::chrono::steady_clock::duration orNone(int milliseconds) {
  return milliseconds > 0 ? std::chrono::steady_clock::duration(std::chrono::milliseconds(milliseconds))
                          : beastws::stream_base::none();
}

}  // namespace

WebSocketServerConnection::WebSocketServerConnection(
    HttpServerCore& core, net::ip::tcp::socket socket, ConnectionTicket ticket,
    boost::beast::http::request<boost::beast::http::string_body> upgrade, HttpServerRequest request,
    const HttpServer::Mount& mount, std::string early)
    : core_(core),
      mount_(mount),
      ticket_(std::move(ticket)),
      ws_(std::move(socket), std::move(early)),
      writeTimer_(ws_.get_executor()),
      messageTimer_(ws_.get_executor()),
      lingerTimer_(ws_.get_executor()),
      upgrade_(std::move(upgrade)),
      request_(std::move(request)),
      messageHeld_(&core.reading, ticket_.peerAddress()) {}

void WebSocketServerConnection::start() {
  // A connection the core does not take in is closed before any handshake, and the mount hears
  // nothing of it.
  if (!core_.track(ticket_.id(), weak_from_this())) return closeSocket();
  ws_.set_option(
      beastws::stream_base::timeout{orNone(core_.options.handshakeTimeoutMs), beastws::stream_base::none(), false});
  ws_.set_option(beastws::stream_base::decorator(
      [](beastws::response_type& response) { response.erase(boost::beast::http::field::server); }));
  ws_.read_message_max(core_.options.maxMessageBytes);
  ws_.auto_fragment(false);
  // A bare this is enough here, as the stream that keeps the callback is a member. The posted
  // close needs shared_from_this, since it runs later, after Beast has left the callback.
  ws_.control_callback([this](beastws::frame_type kind, boost::beast::string_view) {
    if (kind != beastws::frame_type::close) {
      if (overRate(controlWindow_, controlFrames_, 1, core_.options.maxControlFramesPerSecond))
        net::post(ws_.get_executor(),
                  [self = shared_from_this()] { self->closeWith(websocket::kClosePolicy, "too many control frames"); });
    } else if (ws_.reason().code > kLastCloseCode) {
      // Beast would echo a close status past the defined ones; it is a protocol error, answered so
      // before Beast writes anything.
      closeWith(websocket::kCloseProtocolError, "protocol error");
    }
  });
  ws_.next_layer().onDataFrames([this](int frames) {
    if (overRate(dataWindow_, dataFrames_, frames, core_.options.maxDataFramesPerSecond))
      net::post(ws_.get_executor(),
                [self = shared_from_this()] { self->closeWith(websocket::kClosePolicy, "too many frames"); });
  });
  ws_.async_accept(upgrade_, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
}

void WebSocketServerConnection::onAccept(error_code ec) {
  // The handshake is over, so the upgrade request's memory is given back; the session takes
  // request_ instead.
  upgrade_ = {};
  if (ec) return closeSocket();
  session_ = std::make_shared<WebSocketServerSession>(HttpServerCore::nextSessionId(), std::move(request_),
                                                      core_.options.maxQueuedBytes, core_.queued);
  session_->attach(weak_from_this());
  // The first read starts only after onConnect has returned, so no onText can come before it. The
  // handler may already send, because the session was attached above.
  core_.pool.post([self = shared_from_this()] {
    if (self->mount_.ws.onConnect)
      log::guarded("WebSocket connect", [&] { self->mount_.ws.onConnect(self->session_); });
    // Counted once its mount knows it, so that whoever waits for the count can reach it.
    self->core_.addSession(self->session_);
    net::post(self->ws_.get_executor(), [self] { self->readNext(); });
  });
}

void WebSocketServerConnection::readNext() {
  ws_.async_read_some(readBuffer_, kReadStep,
                      [self = shared_from_this()](error_code ec, size_t n) { self->onRead(ec, n); });
}

// A failed read is where the session's end is worked out. The server's own close is looked at
// first: the read error that follows it is only its consequence, and the mount should get the
// status the server chose.
void WebSocketServerConnection::onRead(error_code ec, size_t) {
  if (ec) {
    messageHeld_.resize(0);
    messageTimer_.cancel();
    if (closedWith_) return finish(closedWith_, closedReason_, std::nullopt);
    if (ec == beastws::error::closed) {
      int code = ws_.reason().code;
      // A close frame may carry no status; Beast then gives 0, which is reported as 1005.
      return finish(code ? code : websocket::kCloseNoStatus,
                    std::string(ws_.reason().reason.data(), ws_.reason().reason.size()), std::nullopt);
    }
    if (ec == beastws::error::message_too_big)
      return finish(websocket::kCloseTooBig, "message too big", std::string("message too big"));
    if (ec == beastws::error::bad_frame_payload)
      return finish(websocket::kCloseInvalidData, "invalid UTF-8", std::nullopt);
    if (ec == beastws::condition::protocol_violation)
      return finish(websocket::kCloseProtocolError, "protocol error", std::nullopt);
    return finish(websocket::kCloseAbnormal, {}, std::nullopt);
  }
  if (closedWith_) return;
  // What the buffer holds in memory, which is more than the bytes it has read.
  if (!messageHeld_.resize(readBuffer_.capacity())) return closeWith(websocket::kClosePolicy, "too much unread");
  if (ws_.is_message_done()) return deliver();
  // A message in progress has a deadline for all of its frames, as a body has.
  if (!messageUnderWay_ && core_.options.messageTimeoutMs > 0) {
    messageUnderWay_ = true;
    // A cancelled timer may already have its handler queued without an error. The number tells
    // such a handler that its message is over: a wait begun as 3 does nothing once the count is 4.
    // The deadline is set at the first unfinished step and not moved by later ones, so a client
    // cannot stretch it by sending a little at a time.
    uint64_t generation = ++messageGeneration_;
    messageTimer_.expires_after(std::chrono::milliseconds(core_.options.messageTimeoutMs));
    messageTimer_.async_wait([self = shared_from_this(), generation](error_code timerEc) {
      if (!timerEc && self->messageUnderWay_ && generation == self->messageGeneration_)
        self->closeWith(websocket::kClosePolicy, "message too slow");
    });
  }
  readNext();
}

void WebSocketServerConnection::deliver() {
  if (messageUnderWay_) {
    messageUnderWay_ = false;
    ++messageGeneration_;
    messageTimer_.cancel();
  }
  // Binary messages are not for this server's endpoints; they are read and dropped.
  if (!ws_.got_text() || !mount_.ws.onText) {
    readBuffer_.consume(readBuffer_.size());
    messageHeld_.resize(0);
    return readNext();
  }
  // The text is copied out so that the buffer can be emptied, or replaced if it grew past 64 KB,
  // while the handler runs.
  auto text = std::make_shared<std::string>(boost::beast::buffers_to_string(readBuffer_.data()));
  readBuffer_.consume(readBuffer_.size());
  if (readBuffer_.capacity() > kKeptReadBuffer) readBuffer_ = boost::beast::flat_buffer();
  core_.pool.post([self = shared_from_this(), text] {
    log::guarded("WebSocket text", [&] { self->mount_.ws.onText(self->session_, *text); });
    // The budget is given back only after the handler returns, since the text stays in memory
    // until then. Reading goes on from the strand, which keeps the callbacks in order.
    net::post(self->ws_.get_executor(), [self] {
      self->messageHeld_.resize(0);
      self->readNext();
    });
  });
}

// Counts frames in one-second windows; true once, when the count passes the limit.
bool WebSocketServerConnection::overRate(std::chrono::steady_clock::time_point& window, int& count, int frames,
                                         int limit) {
  // A limit of zero or less means no limit.
  if (limit <= 0 || closedWith_) return false;
  auto now = std::chrono::steady_clock::now();
  if (now - window >= std::chrono::seconds(1)) {
    window = now;
    count = 0;
  }
  count += frames;
  return count > limit;
}

// The frame goes out only when no write of the stream is under way, so it never lands inside
// another frame; a client that reads nothing does not get it, and needs none.
void WebSocketServerConnection::closeWith(int status, const char* reason) {
  // The first status wins; later reasons to close change nothing.
  if (closedWith_ || finished_) return;
  closedWith_ = status;
  closedReason_ = reason;
  auto& socket = boost::beast::get_lowest_layer(ws_);
  if (writing_ || !socket.is_open()) return closeSocket();
  // A close frame written by hand: final frame with opcode 8, the length, then the status with its
  // high byte first. For 1008 and "too many frames" the length is 2 + 15 = 17 and the status bytes
  // are 0x03 0xF0. The length must stay below 126 to fit its single byte, so reasons have to be
  // short.
  std::string frame = {'\x88', static_cast<char>(2 + closedReason_.size()), static_cast<char>(status >> 8),
                       static_cast<char>(status & 0xff)};
  frame += closedReason_;
  error_code ignored;
  // Without this a full send buffer would block the strand's thread in write_some.
  socket.non_blocking(true, ignored);
  socket.write_some(net::buffer(frame), ignored);
  // Beast's read ends once it tries to write; the linger ends the connection if it does not.
  socket.shutdown(net::socket_base::shutdown_send, ignored);
  // Tells finish to drain the socket instead of closing it at once.
  lingering_ = true;
  lingerTimer_.expires_after(std::chrono::milliseconds(kLingerMs));
  lingerTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->closeSocket();
  });
}

void WebSocketServerConnection::drainAndClose() {
  auto discard = std::make_shared<std::array<char, 4096>>();
  struct Reader {
    std::shared_ptr<WebSocketServerConnection> self;
    std::shared_ptr<std::array<char, 4096>> discard;
    // Each read hands the reader on to the next one, so the buffer is shared and not a member
    // array that would move with it. The loop ends on an error: the client's end of stream, or the
    // linger timer closing the socket.
    void operator()(error_code ec, size_t) {
      if (ec) return self->closeSocket();
      boost::beast::get_lowest_layer(self->ws_).async_read_some(net::buffer(*discard), std::move(*this));
    }
  };
  boost::beast::get_lowest_layer(ws_).async_read_some(net::buffer(*discard), Reader{shared_from_this(), discard});
}

void WebSocketServerConnection::evict() {
  net::post(ws_.get_executor(),
            [self = shared_from_this()] { self->closeWith(websocket::kCloseTryAgainLater, "server full"); });
}

void WebSocketServerConnection::wakeWriter() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
}

void WebSocketServerConnection::terminate() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
}

void WebSocketServerConnection::writeNext() {
  // Beast allows one write at a time, so a wake during a write does nothing; onWritten comes back
  // here for the next item. Before the handshake is done there is no session to take from.
  if (writing_ || finished_ || !session_) return;
  auto item = session_->nextOutgoing();
  if (!item) return;
  writing_ = true;
  uint64_t generation = ++writeGeneration_;
  if (core_.options.writeTimeoutMs > 0) {
    writeTimer_.expires_after(std::chrono::milliseconds(core_.options.writeTimeoutMs));
    writeTimer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (!ec && self->writing_ && generation == self->writeGeneration_) self->closeSocket();
    });
  }
  if (item->text) {
    ws_.text(true);
    ws_.async_write(net::buffer(*item->text),
                    [self = shared_from_this(), text = item->text](error_code ec, size_t) { self->onWritten(ec); });
  } else {
    beastws::close_reason reason(static_cast<beastws::close_code>(item->closeStatus));
    reason.reason = item->closeReason;
    // This completes once the client has answered the close or the stream fails, so the write
    // deadline covers the wait for the answer too.
    ws_.async_close(reason, [self = shared_from_this()](error_code ec) { self->onWritten(ec); });
  }
}

void WebSocketServerConnection::onWritten(error_code ec) {
  writing_ = false;
  // Makes a timer handler that is already queued see another number, so it cannot close the socket
  // during the next write.
  ++writeGeneration_;
  writeTimer_.cancel();
  if (ec) return closeSocket();
  writeNext();
}

// May be called more than once. Cancelling the timers also lets their handlers go, and with them
// the references that keep this object alive.
void WebSocketServerConnection::closeSocket() {
  error_code ignored;
  writeTimer_.cancel();
  messageTimer_.cancel();
  lingerTimer_.cancel();
  boost::beast::get_lowest_layer(ws_).close(ignored);
}

void WebSocketServerConnection::finish(int status, std::string reason, std::optional<std::string> error) {
  if (finished_) return;
  finished_ = true;
  if (lingering_)
    drainAndClose();
  else
    closeSocket();
  if (!session_) return;
  // Marked closed before the callbacks are posted, so a send from onClose returns false. No onText
  // can still be running, as no read is under way while one does.
  session_->markClosed();
  core_.removeSession(session_);
  core_.pool.post([self = shared_from_this(), status, reason = std::move(reason), error = std::move(error)] {
    const auto& ws = self->mount_.ws;
    if (error && ws.onError) log::guarded("WebSocket error", [&] { ws.onError(self->session_, *error); });
    if (ws.onClose) log::guarded("WebSocket close", [&] { ws.onClose(self->session_, status, reason); });
  });
}

}  // namespace brelvox
