#pragma once
// One websocket connection accepted by HttpServer. send and close may be called from any thread and
// never wait: frames go into the session's own bounded queue, and the server's I/O threads write them
// in order, each write with a deadline. A client that stops reading costs only its own session: past
// the queue's cap (its own, its address's or the server's), or when a write makes no way in time, the
// session is closed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/HttpServerRequest.h"
#include "platform/http/WebSocketSendQueue.h"

namespace brelvox {

namespace websocket {
constexpr int kCloseNormal = 1000, kCloseGoingAway = 1001, kCloseProtocolError = 1002, kClosePolicy = 1008,
              kCloseNoStatus = 1005, kCloseAbnormal = 1006, kCloseInvalidData = 1007, kCloseTooBig = 1009,
              kCloseTryAgainLater = 1013;
}  // namespace websocket

class WebSocketServerConnection;

class WebSocketServerSession : public std::enable_shared_from_this<WebSocketServerSession> {
 public:
  // Queued bytes of one session beyond this close it: the client has stopped reading.
  static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  // shared: what the queues of the peer's address and of all sessions may hold together (none: no cap).
  WebSocketServerSession(uint64_t id, HttpServerRequest upgrade, size_t maxQueuedBytes = kMaxQueuedBytes,
                         std::shared_ptr<PeerByteBudget> shared = nullptr);
  ~WebSocketServerSession();
  WebSocketServerSession(const WebSocketServerSession&) = delete;
  WebSocketServerSession& operator=(const WebSocketServerSession&) = delete;

  uint64_t id() const { return id_; }
  // The upgrade request: path, path info below the mount, headers, query, peer address.
  const HttpServerRequest& upgradeRequest() const { return upgrade_; }
  const std::string& peerAddress() const { return upgrade_.peerAddress; }
  bool isOpen() const { return open_; }

  // Queues one text frame; false when the session is closed or the client does not keep up.
  bool send(std::string text);
  bool send(std::shared_ptr<const std::string> text);
  // Queues a text frame that takes the place of an earlier one of the same kind still waiting.
  bool send(std::shared_ptr<const std::string> text, std::string kind);
  // Queues a close frame behind what is queued; the connection ends when the client answers it.
  void close(int status = websocket::kCloseNormal, const std::string& reason = {});

  static int liveCount();

  // Used by the server's I/O side.
  void attach(std::weak_ptr<WebSocketServerConnection> connection);
  // The next frame to write; nothing (and the writer may stop) when the queue is empty.
  std::optional<WebSocketSendQueue::Item> nextOutgoing();
  // After this nothing more is queued.
  void markClosed();

 private:
  bool enqueue(WebSocketSendQueue::Item item);

  const uint64_t id_;
  const HttpServerRequest upgrade_;
  std::atomic<bool> open_{true};

  std::mutex mutex_;
  WebSocketSendQueue queue_;
  bool writing_ = false;
  std::weak_ptr<WebSocketServerConnection> connection_;
};

using WebSocketSessionPtr = std::shared_ptr<WebSocketServerSession>;

}  // namespace brelvox
