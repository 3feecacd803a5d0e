#include "platform/http/ConnectionLimits.h"

namespace brelvox {

bool ConnectionLimits::admit(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  if (maxTotal_ > 0 && total_ >= maxTotal_) return false;
  auto [it, added] = byPeer_.try_emplace(peerAddress, 0);
  if (maxPerPeer_ > 0 && it->second >= maxPerPeer_) return false;
  ++it->second;
  ++total_;
  return true;
}

void ConnectionLimits::release(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  auto it = byPeer_.find(peerAddress);
  if (it == byPeer_.end()) return;
  --total_;
  if (--it->second <= 0) byPeer_.erase(it);
}

int ConnectionLimits::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace brelvox
