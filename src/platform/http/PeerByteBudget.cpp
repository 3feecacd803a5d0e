/*
 * Counts held bytes per peer and in total under one mutex, while HeldBytes turns a holder's new
 * size into a take or give of the difference. The total stays the sum of the per-peer entries, and
 * an entry that falls to zero is erased.
 */
#include "platform/http/PeerByteBudget.h"

#include <algorithm>

namespace brelvox {

bool PeerByteBudget::take(const std::string& peerAddress, size_t bytes) {
  if (bytes == 0) return true;
  std::lock_guard lock(mutex_);
  size_t& mine = byPeer_[peerAddress];
  // Compares with the room left, since adding first could overflow: with a cap of 100 and 70 held,
  // 30 fits and 31 does not.
  bool fits = (maxTotal_ == 0 || bytes <= maxTotal_ - std::min(maxTotal_, total_)) &&
              (maxPerPeer_ == 0 || bytes <= maxPerPeer_ - std::min(maxPerPeer_, mine));
  if (!fits) {
    // The lookup above may have just created this entry.
    if (mine == 0) byPeer_.erase(peerAddress);
    return false;
  }
  mine += bytes;
  total_ += bytes;
  return true;
}

void PeerByteBudget::give(const std::string& peerAddress, size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  auto it = byPeer_.find(peerAddress);
  if (it == byPeer_.end()) return;
  size_t given = std::min(bytes, it->second);
  total_ -= given;
  if ((it->second -= given) == 0) byPeer_.erase(it);
}

size_t PeerByteBudget::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

size_t PeerByteBudget::heldBy(const std::string& peerAddress) const {
  std::lock_guard lock(mutex_);
  auto it = byPeer_.find(peerAddress);
  return it == byPeer_.end() ? 0 : it->second;
}

bool HeldBytes::resize(size_t bytes) {
  if (!budget_) {
    held_ = bytes;
    return true;
  }
  if (bytes > held_) {
    if (!budget_->take(peer_, bytes - held_)) return false;
  } else {
    budget_->give(peer_, held_ - bytes);
  }
  held_ = bytes;
  return true;
}

}  // namespace brelvox
