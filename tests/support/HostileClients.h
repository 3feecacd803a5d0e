#pragma once
// Hostile and careless clients of the servers: connections held idle from many loopback addresses,
// websockets that never read, floods of frames, and inputs built to be costly. Loopback only
// (all of 127/8 is this computer, so each address counts as another peer).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace brelvox::test {

// Raises this process's soft limit of open files to its hard limit; children started later inherit it.
void raiseOpenFileLimit();
// "127.0.0." + last
std::string loopbackAddress(int last);
std::vector<std::string> loopbackAddresses(int firstLast, int count);

// A websocket upgrade request for path on 127.0.0.1:port, with extra header lines.
std::string upgradeRequest(const std::string& path, int port, const std::vector<std::string>& extraHeaders = {});
// {"a":{"a":...{"a":1}...}}, depth objects deep.
std::string nestedJson(int depth);
// {"k0":1,"k1":1,...} with count keys.
std::string objectOfKeys(int count);
// The CPU time the process has used so far (user and system), in milliseconds; -1 when unknown.
int64_t cpuMillisOf(pid_t pid);
// The process's resident memory in KiB; -1 when unknown.
int64_t residentKbOf(pid_t pid);

// Connections held by attackers, all closed when it goes. None of them ever reads past an upgrade answer.
class Siege {
 public:
  Siege() = default;
  ~Siege();
  Siege(const Siege&) = delete;
  Siege& operator=(const Siege&) = delete;

  // perAddress connections from each source, each sending head at once (nothing when empty).
  // receiveBuffer > 0 makes each socket's receive buffer that small, so the server's writes back up
  // soon. Returns how many connected.
  int open(const std::vector<std::string>& sources, int perAddress, int port, const std::string& head = {},
           int receiveBuffer = 0);
  // Reads the answer head of every connection that has sent an upgrade, for up to timeoutMs in all;
  // returns how many answered 101.
  int awaitUpgrades(int timeoutMs);
  // Sends bytes on every connection (waits while a socket is full, up to timeoutMs each).
  void sendToAll(const std::string& bytes, int timeoutMs = 5000);
  // Writes frame on every connection, again and again as fast as each takes it, on a thread of its
  // own until the siege ends.
  void flood(std::string frame);
  // Waits until the flood has written bytes in all (or timeoutMs has passed): by then a server that
  // lets it block others has done so. Returns whether it got that far.
  bool waitFlooded(uint64_t bytes, int timeoutMs) const;
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> flooded_{0};
  std::thread flooder_;
};

}  // namespace brelvox::test
