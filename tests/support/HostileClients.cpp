#include "support/HostileClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "support/WebTestClient.h"

namespace brelvox::test {

namespace {

using Clock = std::chrono::steady_clock;

int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connection that sends nothing need not wait to be taken: the kernel goes on connecting it, so
// a server that takes connections slowly is besieged all at once.
int connectWithoutWaiting(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string loopbackAddress(int last) { return "127.0.0." + std::to_string(last); }

std::vector<std::string> loopbackAddresses(int firstLast, int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(loopbackAddress(firstLast + i));
  return out;
}

std::string upgradeRequest(const std::string& path, int port, const std::vector<std::string>& extraHeaders) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& h : extraHeaders) request += h + "\r\n";
  return request + "\r\n";
}

std::string nestedJson(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out.append(static_cast<size_t>(depth), '}');
  return out;
}

std::string objectOfKeys(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return out + "}";
}

int64_t cpuMillisOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // The fields after the command name, which may hold blanks and parentheses itself.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14 && rest >> field; ++i) {
  }
  long long user = 0, system = 0;
  if (!(rest >> user >> system)) return -1;
  return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

int64_t residentKbOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

Siege::~Siege() {
  stopping_ = true;
  if (flooder_.joinable()) flooder_.join();
  for (int fd : fds_) ::close(fd);
}

int Siege::open(const std::vector<std::string>& sources, int perAddress, int port, const std::string& head,
                int receiveBuffer) {
  int opened = 0;
  for (const auto& source : sources) {
    for (int i = 0; i < perAddress; ++i) {
      int fd = head.empty() ? connectWithoutWaiting(port, source) : connectLoopback(port, 2000, source, receiveBuffer);
      if (fd < 0) continue;
      if (!head.empty() && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      ++opened;
    }
  }
  return opened;
}

int Siege::awaitUpgrades(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> heads(fds_.size());
  std::vector<bool> done(fds_.size(), false);
  size_t left = fds_.size();
  int upgraded = 0;
  while (left > 0 && millisLeft(deadline) > 0) {
    std::vector<pollfd> waiting;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds_.size(); ++i)
      if (!done[i]) {
        waiting.push_back({fds_[i], POLLIN, 0});
        index.push_back(i);
      }
    int ready = ::poll(waiting.data(), waiting.size(), millisLeft(deadline));
    if (ready < 0 && errno != EINTR) break;
    for (size_t w = 0; w < waiting.size(); ++w) {
      if (!waiting[w].revents) continue;
      size_t i = index[w];
      // Byte by byte, so nothing past the head (a first message) is taken off the socket.
      char c;
      ssize_t n = ::recv(fds_[i], &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        done[i] = true;
        --left;
        continue;
      }
      if (n < 0) continue;
      heads[i] += c;
      if (heads[i].ends_with("\r\n\r\n")) {
        done[i] = true;
        --left;
        if (heads[i].find(" 101 ") != std::string::npos) ++upgraded;
      }
    }
  }
  return upgraded;
}

void Siege::sendToAll(const std::string& bytes, int timeoutMs) {
  for (int fd : fds_) {
    std::string_view rest = bytes;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!rest.empty() && millisLeft(deadline) > 0) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, millisLeft(deadline));
      } else {
        break;
      }
    }
  }
}

void Siege::flood(std::string frame) {
  for (int fd : fds_) setNonBlocking(fd);
  flooder_ = std::thread([this, frame = std::move(frame)] {
    std::vector<size_t> offset(fds_.size(), 0);
    std::vector<bool> gone(fds_.size(), false);
    while (!stopping_) {
      std::vector<pollfd> waiting;
      for (size_t i = 0; i < fds_.size(); ++i)
        if (!gone[i]) waiting.push_back({fds_[i], POLLOUT, 0});
      if (waiting.empty()) return;
      if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (gone[i]) continue;
        ssize_t n = ::send(fds_[i], frame.data() + offset[i], frame.size() - offset[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          offset[i] = (offset[i] + static_cast<size_t>(n)) % frame.size();
          flooded_ += static_cast<uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          gone[i] = true;  // closed by the server: the flood ends for this one
        }
      }
    }
  });
}

bool Siege::waitFlooded(uint64_t bytes, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (flooded_ < bytes) {
    if (millisLeft(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brelvox::test
