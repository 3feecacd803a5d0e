#pragma once
// The frames waiting to be written to one websocket client, with a cap on their bytes, and a share of
// what the queues of its address and of all clients may hold together. A message sent
// with a kind replaces a message of the same kind that still waits, so a client that reads slowly gets
// the newest state instead of every state in between.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/PeerByteBudget.h"

namespace brelvox {

class WebSocketSendQueue {
 public:
  struct Item {
    std::shared_ptr<const std::string> text;  // absent: the close frame
    std::string kind;                         // empty: never replaced
    int closeStatus = 0;
    std::string closeReason;
  };

  explicit WebSocketSendQueue(size_t maxBytes, std::shared_ptr<PeerByteBudget> shared = nullptr,
                              std::string peerAddress = {})
      : maxBytes_(maxBytes), shared_(std::move(shared)), held_(shared_.get(), std::move(peerAddress)) {}

  // False when the bytes would pass the cap (nothing is queued then) or a close is queued already.
  bool push(Item item);
  std::optional<Item> pop();
  bool empty() const { return items_.empty(); }
  size_t bytes() const { return bytes_; }
  void clear();

 private:
  const size_t maxBytes_;
  std::shared_ptr<PeerByteBudget> shared_;
  HeldBytes held_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool closing_ = false;
};

}  // namespace brelvox
