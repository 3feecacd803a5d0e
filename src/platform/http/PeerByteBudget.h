#pragma once
// Bytes that many peers draw on at once (request bodies and unfinished websocket messages being read,
// frames waiting to be sent), counted per peer address as well as in total, so that the first few
// addresses cannot take the whole of it.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace brelvox {

class PeerByteBudget {
 public:
  // 0: no cap.
  PeerByteBudget(size_t maxTotal, size_t maxPerPeer) : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer) {}
  PeerByteBudget(const PeerByteBudget&) = delete;
  PeerByteBudget& operator=(const PeerByteBudget&) = delete;

  // False, and nothing taken, when the bytes would pass the address's cap or the total.
  bool take(const std::string& peerAddress, size_t bytes);
  void give(const std::string& peerAddress, size_t bytes);
  size_t total() const;
  size_t heldBy(const std::string& peerAddress) const;

 private:
  const size_t maxTotal_;
  const size_t maxPerPeer_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> byPeer_;
  size_t total_ = 0;
};

// What one reader or queue holds of a budget; given back as it shrinks and when it ends.
class HeldBytes {
 public:
  HeldBytes(PeerByteBudget* budget, std::string peerAddress) : budget_(budget), peer_(std::move(peerAddress)) {}
  ~HeldBytes() { resize(0); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // False, and the hold unchanged, when growing to bytes would pass a cap.
  bool resize(size_t bytes);
  size_t bytes() const { return held_; }

 private:
  PeerByteBudget* budget_;
  std::string peer_;
  size_t held_ = 0;
};

}  // namespace brelvox
