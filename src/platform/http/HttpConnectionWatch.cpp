/*
 * Finds the server's sockets by scanning the process's own descriptors, then shuts down those over
 * an address's limit and those whose head is late. One thread sleeps in run() until an arrival, a
 * deadline or stop() wakes it; each pass is one enforce(), which returns the time of the next.
 * Calls from civetweb's threads change only maps and flags under mutex_, while sockets are touched
 * with it released. Sockets are matched to those calls by "address port" and to earlier passes by
 * inode. Without the Unix socket calls the scan finds nothing and only engage() still limits.
 */
#include "platform/http/HttpConnectionWatch.h"

#include <algorithm>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#define BRELVOX_WATCH_SOCKETS 1
#endif

namespace brelvox {

namespace {

using Clock = std::chrono::steady_clock;

std::string connectionKey(const std::string& address, int port) { return address + " " + std::to_string(port); }

// One socket of the server, held through a duplicate descriptor: civetweb may close and reuse its
// own number meanwhile, and the duplicate still names the same socket.
struct ServerSocket {
  int fd = -1;
  uint64_t inode = 0;
  std::string address;
  int port = 0;
};

class ServerSockets {
 public:
  explicit ServerSockets(int serverPort);
  ~ServerSockets() {
#ifdef BRELVOX_WATCH_SOCKETS
    for (const auto& s : sockets_) ::close(s.fd);
#endif
  }
  ServerSockets(const ServerSockets&) = delete;
  ServerSockets& operator=(const ServerSockets&) = delete;
  const std::vector<ServerSocket>& all() const { return sockets_; }

 private:
  std::vector<ServerSocket> sockets_;
};

#ifdef BRELVOX_WATCH_SOCKETS

std::optional<ServerSocket> serverSocket(int fd, int serverPort) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  ServerSocket s;
  s.fd = copy;
  char text[INET6_ADDRSTRLEN] = {0};
  // The listening socket has no peer, so getpeername fails on it and it is never shut down as a
  // connection. Descriptors that are no sockets fail at getsockname.
  bool ours = ::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
              ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
  if (ours && local.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    ours = ntohs(l.sin_port) == serverPort && ::inet_ntop(AF_INET, &p.sin_addr, text, sizeof text);
    s.port = ntohs(p.sin_port);
  } else if (ours && local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    ours = ntohs(l.sin6_port) == serverPort && ::inet_ntop(AF_INET6, &p.sin6_addr, text, sizeof text);
    s.port = ntohs(p.sin6_port);
  } else {
    ours = false;
  }
  struct stat info {};
  if (ours && ::fstat(copy, &info) == 0) {
    s.inode = static_cast<uint64_t>(info.st_ino);
    s.address = text;
    return s;
  }
  ::close(copy);
  return std::nullopt;
}

ServerSockets::ServerSockets(int serverPort) {
  if (serverPort <= 0) return;
  std::vector<int> candidates;
  // Without /proc the numbers 0 to 4095 are tried and fcntl rejects those not open. Candidates are
  // gathered before any is duplicated, so the duplicates do not show up in the listing themselves.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // readdir is safe on a stream no other thread sees.
    while (dirent* e = ::readdir(dir))  // NOLINT(concurrency-mt-unsafe)
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && std::atoi(e->d_name) != ::dirfd(dir))
        candidates.push_back(std::atoi(e->d_name));
    ::closedir(dir);
  } else {
    for (int fd = 0; fd < 4096; ++fd) candidates.push_back(fd);
  }
  for (int fd : candidates)
    if (auto s = serverSocket(fd, serverPort)) sockets_.push_back(std::move(*s));
}

void refuse(const ServerSocket& s, std::string_view answer) {
  // MSG_DONTWAIT keeps a full send buffer from holding up the pass, and MSG_NOSIGNAL keeps a
  // vanished peer from raising SIGPIPE. The shutdown that follows acts on the socket, not on this
  // descriptor, so it also ends civetweb's read on its own number.
  if (!answer.empty()) (void)::send(s.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(s.fd, SHUT_RDWR);
}

#else

ServerSockets::ServerSockets(int) {}
void refuse(const ServerSocket&, std::string_view) {}

#endif

constexpr std::string_view kTooManyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kLateHeadAnswer =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

HttpConnectionWatch::HttpConnectionWatch(Limits limits) : limits_(limits) {}

HttpConnectionWatch::~HttpConnectionWatch() { stop(); }

void HttpConnectionWatch::start(int port) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  port_ = port;
  stopping_ = false;
  // Inode numbers are reused; a leftover entry would give a new socket an old firstSeen.
  tracked_.clear();
  thread_ = std::thread([this] { run(); });
}

void HttpConnectionWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which run() needs in order to see stopping_ and return.
  if (thread_.joinable()) thread_.join();
}

void HttpConnectionWatch::connectionOpened() {
  {
    std::lock_guard lock(mutex_);
    arrivals_ = true;
  }
  wake_.notify_all();
}

// Runs for every request head, so a later request on a kept-alive connection finds its entry and
// is not counted twice. With a limit of 2, an address's third connection makes the count 3 and
// gets false, yet stays counted until connectionClosing().
bool HttpConnectionWatch::engage(const std::string& peerAddress, int peerPort) {
  std::lock_guard lock(mutex_);
  auto [entry, added] = engaged_.emplace(connectionKey(peerAddress, peerPort), false);
  if (!added) {
    if (!entry->second) return true;
    entry->second = false;  // the peer's port came round again
  }
  int& count = engagedByAddress_[peerAddress];
  ++count;
  return limits_.maxConnectionsPerPeer <= 0 || count <= limits_.maxConnectionsPerPeer;
}

void HttpConnectionWatch::connectionClosing(const std::string& peerAddress, int peerPort) {
  std::lock_guard lock(mutex_);
  auto entry = engaged_.find(connectionKey(peerAddress, peerPort));
  // A connection whose head never arrived was never counted, and one already marked has been taken
  // off, so neither may lower the count.
  if (entry == engaged_.end() || entry->second) return;
  entry->second = true;
  auto it = engagedByAddress_.find(peerAddress);
  if (it != engagedByAddress_.end() && --it->second <= 0) engagedByAddress_.erase(it);
}

int HttpConnectionWatch::engagedConnections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(engaged_.begin(), engaged_.end(), [](const auto& e) { return !e.second; }));
}

void HttpConnectionWatch::shutdownAll() {
  int port;
  {
    std::lock_guard lock(mutex_);
    port = port_;
  }
  ServerSockets sockets(port);
  for (const auto& s : sockets.all()) refuse(s, {});
}

void HttpConnectionWatch::run() {
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> next;
  for (;;) {
    auto woken = [this] { return stopping_ || arrivals_; };
    if (next)
      wake_.wait_until(lock, *next, woken);
    else
      wake_.wait(lock, woken);
    if (stopping_) return;
    if (arrivals_) {
      // Arrivals come in bursts; one pass after a short pause sees the whole burst.
      if (wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; })) return;
      // Cleared before the scan: a connection opening during the pass sets it again, and the
      // wait's predicate then returns at once.
      arrivals_ = false;
    }
    lock.unlock();
    next = enforce();
    lock.lock();
  }
}

std::optional<Clock::time_point> HttpConnectionWatch::enforce() {
  int port;
  {
    std::lock_guard lock(mutex_);
    port = port_;
  }
  ServerSockets sockets(port);
  std::set<std::string> engaged;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> present;
    for (const auto& s : sockets.all()) present.insert(connectionKey(s.address, s.port));
    for (auto it = engaged_.begin(); it != engaged_.end();) {
      // Unmarked entries stay even when the scan did not show their socket, since
      // connectionClosing() still needs them to lower the address's count.
      if (it->second && !present.count(it->first)) {
        it = engaged_.erase(it);
      } else {
        engaged.insert(it->first);
        ++it;
      }
    }
  }
  const auto now = Clock::now();
  std::map<uint64_t, Tracked> seen;
  std::map<std::string, std::vector<const ServerSocket*>> byAddress;
  for (const auto& s : sockets.all()) {
    auto it = tracked_.find(s.inode);
    seen[s.inode] = it == tracked_.end() ? Tracked{now} : it->second;
    byAddress[s.address].push_back(&s);
  }
  tracked_ = std::move(seen);

  std::set<uint64_t> refused;
  if (limits_.maxConnectionsPerPeer > 0) {
    for (auto& [address, list] : byAddress) {
      if (static_cast<int>(list.size()) <= limits_.maxConnectionsPerPeer) continue;
      // Oldest first, so the newest sockets are the ones past the limit. Those first seen in the
      // same pass share one time and keep their scan order.
      std::stable_sort(list.begin(), list.end(), [&](const ServerSocket* a, const ServerSocket* b) {
        return tracked_[a->inode].firstSeen < tracked_[b->inode].firstSeen;
      });
      for (size_t i = static_cast<size_t>(limits_.maxConnectionsPerPeer); i < list.size(); ++i) {
        // An engaged connection may be in the middle of a response or a websocket stream, where a
        // 503 would be read as part of it, so it is shut down without an answer.
        bool isEngaged = engaged.count(connectionKey(list[i]->address, list[i]->port)) > 0;
        refuse(*list[i], isEngaged ? std::string_view() : kTooManyAnswer);
        refused.insert(list[i]->inode);
      }
    }
  }
  std::optional<Clock::time_point> next;
  if (limits_.headTimeout.count() > 0) {
    for (const auto& s : sockets.all()) {
      if (refused.count(s.inode) || engaged.count(connectionKey(s.address, s.port))) continue;
      auto deadline = tracked_[s.inode].firstSeen + limits_.headTimeout;
      // With a time-out of 10 s, a socket first seen 4 s ago sets next to 6 s from now. If no head
      // is awaited, next stays empty and run() sleeps until an arrival or stop().
      if (deadline <= now) {
        refuse(s, kLateHeadAnswer);
      } else if (!next || deadline < *next) {
        next = deadline;
      }
    }
  }
  return next;
}

}  // namespace brelvox
