#pragma once
// How many connections one HttpServer holds, in total and per peer address, so that no address and
// no crowd of idle sockets can take the server from the others.

#include <map>
#include <mutex>
#include <string>

namespace brelvox {

class ConnectionLimits {
 public:
  // 0: no limit.
  ConnectionLimits(int maxTotal, int maxPerPeer) : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer) {}

  // False when the address or the server holds its share already; a true needs a release later.
  bool admit(const std::string& peerAddress);
  void release(const std::string& peerAddress);
  int total() const;

 private:
  const int maxTotal_;
  const int maxPerPeer_;
  mutable std::mutex mutex_;
  std::map<std::string, int> byPeer_;
  int total_ = 0;
};

}  // namespace brelvox
