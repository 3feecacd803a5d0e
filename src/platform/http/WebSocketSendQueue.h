#pragma once
// The frames waiting to be written to one websocket client, with a cap on their bytes. A message sent
// with a kind replaces a message of the same kind that still waits, so a client that reads slowly gets
// the newest state instead of every state in between.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace brelvox {

class WebSocketSendQueue {
 public:
  struct Item {
    std::shared_ptr<const std::string> text;  // absent: the close frame
    std::string kind;                         // empty: never replaced
    int closeStatus = 0;
    std::string closeReason;
  };

  explicit WebSocketSendQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

  // False when the bytes would pass the cap (nothing is queued then) or a close is queued already.
  bool push(Item item);
  std::optional<Item> pop();
  bool empty() const { return items_.empty(); }
  size_t bytes() const { return bytes_; }
  void clear();

 private:
  const size_t maxBytes_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool closing_ = false;
};

}  // namespace brelvox
