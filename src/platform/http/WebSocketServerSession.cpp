/*
 * Carries one websocket connection's traffic both ways. Outgoing text and close frames are queued
 * by enqueue, which hands the session to the sender, whose threads call drain to write them;
 * writeNow and writeClose pass the queue by and write on the caller's thread. Incoming frames go
 * through MessageAssembler, which touches no connection and only reports what to do. stateMutex_
 * guards the queue and writeMutex_ the connection; where both are held, writeMutex_ is taken
 * first. attach must come before the first frame is sent, and markClosed ends all writing.
 */
#include "platform/http/WebSocketServerSession.h"

#include <civetweb.h>

#include "platform/http/WebSocketServerSender.h"

namespace brelvox {

namespace websocket {

// The status goes high byte first: 1000 is 0x03E8, sent as 03 E8. Those two bytes and at most 123
// of the reason make 125, the most a control frame may carry.
std::string closePayload(int status, const std::string& reason) {
  std::string payload;
  payload += static_cast<char>((status >> 8) & 0xff);
  payload += static_cast<char>(status & 0xff);
  payload += reason.substr(0, 123);
  return payload;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // The second byte alone rules out the bad ranges: after E0 a value below A0 would be an
      // overlong form, and after ED one above 9F a surrogate, so ED A0 80 fails. F0 and F4 below
      // are narrowed likewise, against overlong forms and code points past U+10FFFF.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length is tested first, so a character cut off at the end fails before its missing bytes
    // are read.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k < length; ++k)
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// 1005 and 1006 are left out because they only report locally that no status came or that the
// connection broke; they never travel in a frame.
bool isSendableCloseStatus(int status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

MessageAssembler::Result MessageAssembler::feed(int opcode, bool fin, std::string_view data, bool reserved) {
  using Action = Result::Action;
  Result result;
  bool control = (opcode & 0x8) != 0;
  // Control frames may not be split and carry at most 125 bytes. They may arrive between the
  // frames of a message, so the ping, pong and close cases leave pending_ and kind_ alone.
  if (reserved || (control && (!fin || data.size() > 125))) {
    result.action = Action::ProtocolError;
    return result;
  }
  switch (opcode) {
    case kOpText:
    case kOpBinary:
      // A new message may not start while an earlier one still waits for its final frame.
      if (kind_ != Kind::None) {
        result.action = Action::ProtocolError;
        return result;
      }
      kind_ = opcode == kOpText ? Kind::Text : Kind::Binary;
      pending_.clear();
      break;
    case kOpContinuation:
      if (kind_ == Kind::None) {
        result.action = Action::ProtocolError;
        return result;
      }
      break;
    case kOpPing:
      result.action = Action::Ping;
      result.payload.assign(data);
      return result;
    case kOpPong:
      return result;
    case kOpClose:
      result.action = Action::Close;
      result.closeStatus = kCloseNoStatus;
      // A status takes two bytes, so a single byte is malformed, while an empty payload is allowed
      // and keeps 1005.
      if (data.size() == 1) {
        result.action = Action::ProtocolError;
      } else if (data.size() >= 2) {
        result.closeStatus = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
        result.payload.assign(data.substr(2));
        if (!isSendableCloseStatus(result.closeStatus))
          result.action = Action::ProtocolError;
        else if (!isValidUtf8(result.payload))
          result.action = Action::InvalidData;
      }
      return result;
    default:
      result.action = Action::ProtocolError;
      return result;
  }
  // Checked before appending, so pending_ never outgrows the limit; binary data counts too. With a
  // limit of 10, 6 bytes and then 4 pass, 6 and then 5 do not.
  if (pending_.size() + data.size() > maxBytes_) {
    pending_.clear();
    pending_.shrink_to_fit();
    kind_ = Kind::None;
    result.action = Action::TooBig;
    return result;
  }
  pending_.append(data);
  if (!fin) return result;
  // Binary messages are not for this server's endpoints; they are read and dropped.
  if (kind_ == Kind::Text) {
    // Checked only on the joined message, since a character may be split between two frames.
    result.action = isValidUtf8(pending_) ? Action::Text : Action::InvalidData;
    if (result.action == Action::Text) result.payload = std::move(pending_);
  }
  pending_.clear();
  kind_ = Kind::None;
  return result;
}

}  // namespace websocket

namespace {
std::atomic<int> liveSessions{0};
}

WebSocketServerSession::WebSocketServerSession(uint64_t id, HttpServerRequest upgrade,
                                               WebSocketServerSender& sender, size_t maxMessageBytes)
    : id_(id), upgrade_(std::move(upgrade)), sender_(sender), assembler_(maxMessageBytes) {
  ++liveSessions;
}

WebSocketServerSession::~WebSocketServerSession() { --liveSessions; }

int WebSocketServerSession::liveCount() { return liveSessions.load(); }

bool WebSocketServerSession::send(std::string text) {
  return send(std::make_shared<const std::string>(std::move(text)));
}

bool WebSocketServerSession::send(std::shared_ptr<const std::string> text) {
  if (!text) return false;
  return enqueue({websocket::kOpText, std::move(text)});
}

void WebSocketServerSession::close(int status, const std::string& reason) {
  enqueue({websocket::kOpClose, std::make_shared<const std::string>(websocket::closePayload(status, reason))});
}

bool WebSocketServerSession::enqueue(Outgoing item) {
  std::lock_guard lock(stateMutex_);
  if (!open_) return false;
  if (queuedBytes_ + item.payload->size() > kMaxQueuedBytes) return false;
  queuedBytes_ += item.payload->size();
  queue_.push_back(std::move(item));
  // scheduled_ stays true from here until drain finds nothing more to do, so the session is in the
  // sender's queue at most once and a single thread drains it, which keeps the frames in order.
  if (!scheduled_) {
    scheduled_ = true;
    // Scheduled under the state lock: the server waits for markClosed, which takes it, before its
    // sender goes away, so the sender outlives this call.
    sender_.schedule(shared_from_this());
  }
  return true;
}

void WebSocketServerSession::drain() {
  // The batch limit lets other sessions have their turn: 40 waiting frames go out as 16, 16 and 8,
  // with the session back at the end of the sender's queue in between.
  constexpr int kBatch = 16;
  for (int i = 0; i < kBatch; ++i) {
    Outgoing item;
    {
      std::lock_guard lock(stateMutex_);
      if (queue_.empty() || !open_) {
        scheduled_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= item.payload->size();
    }
    // stateMutex_ is already released, so callers of send can go on queueing while this write
    // waits for a slow client.
    std::lock_guard write(writeMutex_);
    // Nothing follows a close frame.
    if (item.opcode == websocket::kOpClose ? closeSent_.exchange(true) : closeSent_.load()) continue;
    if (!writeLocked(item.opcode, *item.payload)) {
      // The connection is broken; its reading side ends it and reports the close.
      std::lock_guard lock(stateMutex_);
      queue_.clear();
      queuedBytes_ = 0;
      scheduled_ = false;
      return;
    }
  }
  // The check and the change of scheduled_ share one lock with enqueue; otherwise a frame queued
  // between them would find scheduled_ still true and be left waiting.
  std::lock_guard lock(stateMutex_);
  if (!queue_.empty() && open_)
    sender_.schedule(shared_from_this());
  else
    scheduled_ = false;
}

void WebSocketServerSession::attach(mg_connection* connection) {
  std::lock_guard write(writeMutex_);
  connection_ = connection;
}

// The caller must hold writeMutex_, which keeps connection_ from being cleared during the write.
bool WebSocketServerSession::writeLocked(int opcode, std::string_view payload) {
  if (!connection_ || !open_) return false;
  return mg_websocket_write(connection_, opcode, payload.data(), payload.size()) > 0;
}

// The frame overtakes whatever is queued, but waits for a frame that is being written.
void WebSocketServerSession::writeNow(int opcode, std::string_view payload) {
  std::lock_guard write(writeMutex_);
  writeLocked(opcode, payload);
}

void WebSocketServerSession::writeClose(int status, const std::string& reason) {
  std::lock_guard write(writeMutex_);
  // Shares the flag with drain, so one close frame goes out at most, whichever side is first;
  // texts still queued are then dropped by drain.
  if (closeSent_.exchange(true)) return;
  writeLocked(websocket::kOpClose, websocket::closePayload(status, reason));
}

// Taking writeMutex_ first waits for a write in progress, so no thread uses the connection after
// this returns. scheduled_ is left as it is: a drain still to come sees open_ false and resets it.
void WebSocketServerSession::markClosed(int status, std::string reason) {
  std::lock_guard write(writeMutex_);
  std::lock_guard lock(stateMutex_);
  open_ = false;
  connection_ = nullptr;
  queue_.clear();
  queuedBytes_ = 0;
  closeStatus_ = status;
  closeReason_ = std::move(reason);
}

}  // namespace brelvox
