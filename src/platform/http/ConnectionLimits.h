#pragma once
// How many connections one HttpServer holds, in total and per peer address. The total is a share, not
// a prize for whoever comes first: once it is reached, a newcomer from an address holding less than
// its share (the total divided by the addresses in use, at least kMinShare) still gets in, in place of
// the oldest idle connection of the address that holds the most.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace brelvox {

class ConnectionLimits {
 public:
  static constexpr int kMinShare = 8;

  struct Admission {
    bool admitted = false;
    uint64_t evicted = 0;  // a connection to close for this one, 0 for none
  };

  // 0: no limit.
  ConnectionLimits(int maxTotal, int maxPerPeer) : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer) {}

  // Connection ids grow with age. isIdle tells which connections may be closed for a newcomer; it is
  // called under the limits' lock. An admitted id needs a release later, an evicted one too (by its
  // own connection, once it has closed).
  Admission admit(const std::string& peerAddress, uint64_t id, const std::function<bool(uint64_t)>& isIdle);
  void release(const std::string& peerAddress, uint64_t id);
  int total() const;

 private:
  uint64_t evictFor(const std::string& newcomer, const std::function<bool(uint64_t)>& isIdle);

  const int maxTotal_;
  const int maxPerPeer_;
  mutable std::mutex mutex_;
  struct Peer {
    std::set<uint64_t> ids;
    size_t evicting = 0;
  };
  std::map<std::string, Peer> byPeer_;
  // Chosen for a newcomer and closing; they count until they are released.
  std::set<uint64_t> evicting_;
  int total_ = 0;
};

}  // namespace brelvox
