/*
 * Passes frames from any thread to the connection's strand through a queue under one mutex.
 * enqueue adds an item and wakes the writer if it is idle; nextOutgoing hands items out until none
 * is left. The session holds its connection weakly, since the connection owns the session.
 */
#include "platform/http/WebSocketServerSession.h"

#include "platform/http/WebSocketServerConnection.h"

namespace brelvox {

namespace {
std::atomic<int> liveSessions{0};
}

WebSocketServerSession::WebSocketServerSession(uint64_t id, HttpServerRequest upgrade, size_t maxQueuedBytes,
                                               std::shared_ptr<PeerByteBudget> shared)
    : id_(id), upgrade_(std::move(upgrade)), queue_(maxQueuedBytes, std::move(shared), upgrade_.peerAddress) {
  ++liveSessions;
}

WebSocketServerSession::~WebSocketServerSession() { --liveSessions; }

int WebSocketServerSession::liveCount() { return liveSessions.load(); }

bool WebSocketServerSession::send(std::string text) {
  return send(std::make_shared<const std::string>(std::move(text)));
}

bool WebSocketServerSession::send(std::shared_ptr<const std::string> text) { return send(std::move(text), {}); }

bool WebSocketServerSession::send(std::shared_ptr<const std::string> text, std::string kind) {
  // A null text would be taken for the close frame.
  if (!text) return false;
  return enqueue({std::move(text), std::move(kind), 0, {}});
}

void WebSocketServerSession::close(int status, const std::string& reason) {
  // A control frame holds 125 bytes, two of them the status.
  enqueue({nullptr, {}, status, reason.substr(0, 123)});
}

bool WebSocketServerSession::enqueue(WebSocketSendQueue::Item item) {
  // Declared outside the lock's block, so if this is the last reference the connection is
  // destroyed after the mutex is released.
  std::shared_ptr<WebSocketServerConnection> connection;
  bool overflow = false, wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    connection = connection_.lock();
    if (!connection) return false;
    bool closing = !item.text;
    if (!queue_.push(std::move(item))) {
      // A refused close is no overflow: one is already queued.
      overflow = !closing;
    } else if (!writing_) {
      writing_ = true;
      wake = true;
    }
    if (overflow) {
      open_ = false;
      queue_.clear();
    }
  }
  if (overflow) {
    connection->terminate();
    return false;
  }
  if (wake) connection->wakeWriter();
  return true;
}

void WebSocketServerSession::attach(std::weak_ptr<WebSocketServerConnection> connection) {
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
}

std::optional<WebSocketSendQueue::Item> WebSocketServerSession::nextOutgoing() {
  std::lock_guard lock(mutex_);
  auto item = open_ ? queue_.pop() : std::nullopt;
  // Cleared under the lock that found the queue empty, so a frame queued just after sees an idle
  // writer and wakes it. Cleared later, that frame could be left waiting.
  if (!item) writing_ = false;
  return item;
}

void WebSocketServerSession::markClosed() {
  std::lock_guard lock(mutex_);
  open_ = false;
  queue_.clear();
}

}  // namespace brelvox
