/*
 * Admits or refuses connections by counting their ids per peer address and in total, all under one
 * mutex. When the total is reached, admission goes through a search for a connection to evict. The
 * evicted id stays in the books, marked as evicting, until its own release arrives.
 */
#include "platform/http/ConnectionLimits.h"

#include <algorithm>

namespace brelvox {

ConnectionLimits::Admission ConnectionLimits::admit(const std::string& peerAddress, uint64_t id,
                                                    const std::function<bool(uint64_t)>& isIdle) {
  std::lock_guard lock(mutex_);
  auto found = byPeer_.find(peerAddress);
  size_t mine = found == byPeer_.end() ? 0 : found->second.ids.size();
  if (maxPerPeer_ > 0 && mine >= static_cast<size_t>(maxPerPeer_)) return {};
  Admission admission{true, 0};
  // Connections being evicted are on their way out: the newcomers that evicted them hold their places.
  if (maxTotal_ > 0 && total_ - static_cast<int>(evicting_.size()) >= maxTotal_) {
    admission.evicted = evictFor(peerAddress, isIdle);
    if (admission.evicted == 0) return {};
  }
  byPeer_[peerAddress].ids.insert(id);
  ++total_;
  return admission;
}

// Runs with mutex_ already held by admit, so isIdle must not call back into this object. With a
// total of 100 and four addresses in use, the newcomer's included, the share is 25.
uint64_t ConnectionLimits::evictFor(const std::string& newcomer, const std::function<bool(uint64_t)>& isIdle) {
  auto found = byPeer_.find(newcomer);
  size_t mine = found == byPeer_.end() ? 0 : found->second.ids.size() - found->second.evicting;
  size_t addresses = byPeer_.size() + (found == byPeer_.end() ? 1 : 0);
  size_t share = std::max<size_t>(kMinShare, static_cast<size_t>(maxTotal_) / addresses);
  if (mine >= share) return 0;
  auto holdsMost = byPeer_.end();
  size_t most = 0;
  for (auto it = byPeer_.begin(); it != byPeer_.end(); ++it) {
    size_t staying = it->second.ids.size() - it->second.evicting;
    if (staying > most) {
      most = staying;
      holdsMost = it;
    }
  }
  // Taking from an address no bigger than the newcomer would only move the lock-out.
  if (holdsMost == byPeer_.end() || most <= mine + 1) return 0;
  // The set iterates in ascending order, so the oldest connection is tried first.
  for (uint64_t id : holdsMost->second.ids) {
    if (evicting_.count(id) || !isIdle(id)) continue;
    evicting_.insert(id);
    ++holdsMost->second.evicting;
    return id;
  }
  return 0;
}

void ConnectionLimits::release(const std::string& peerAddress, uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = byPeer_.find(peerAddress);
  if (it == byPeer_.end() || it->second.ids.erase(id) == 0) return;
  if (evicting_.erase(id)) --it->second.evicting;
  --total_;
  // Empty entries must go, because evictFor divides the total by the size of this map.
  if (it->second.ids.empty()) byPeer_.erase(it);
}

int ConnectionLimits::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace brelvox
