/*
 * Keeps the deque, its byte total and the share held of the common budget in step. A queued close
 * is the last item taken in, and clear() does not lift that.
 */
#include "platform/http/WebSocketSendQueue.h"

#include <algorithm>

namespace brelvox {

namespace {
size_t sizeOf(const WebSocketSendQueue::Item& item) { return item.text ? item.text->size() : 0; }
}  // namespace

bool WebSocketSendQueue::push(Item item) {
  if (closing_) return false;
  if (!item.text) {
    closing_ = true;
    items_.push_back(std::move(item));
    return true;
  }
  size_t freed = 0;
  auto older = items_.end();
  if (!item.kind.empty()) {
    older = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.kind == item.kind; });
    if (older != items_.end()) freed = sizeOf(*older);
  }
  // The replaced item is counted out first: with 100 bytes queued, 30 replacing 40 needs 90.
  // Nothing is erased until both limits agree, so a refused push leaves the older message waiting.
  size_t after = bytes_ - freed + sizeOf(item);
  if (after > maxBytes_ || !held_.resize(after)) return false;
  // The newer one goes to the back, so it never overtakes what was sent between the two.
  if (older != items_.end()) items_.erase(older);
  bytes_ = after;
  items_.push_back(std::move(item));
  return true;
}

std::optional<WebSocketSendQueue::Item> WebSocketSendQueue::pop() {
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= sizeOf(item);
  held_.resize(bytes_);
  return item;
}

void WebSocketSendQueue::clear() {
  items_.clear();
  bytes_ = 0;
  held_.resize(0);
}

}  // namespace brelvox
