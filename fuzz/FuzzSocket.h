#pragma once
// Loopback socket calls for targets that talk to a server or play a peer over a real connection.
// libFuzzer's alarm (for -timeout and -max_total_time) is a SIGALRM without SA_RESTART, so any
// blocking call may end early with EINTR; these calls carry on instead, so a target runs as long as
// it is asked to. Every wait has a deadline, so a stalled peer ends only its own exchange.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace brelvox::fuzz {

using Clock = std::chrono::steady_clock;

// Repeats a system call for as long as a signal interrupts it.
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Waits until fd has one of the events or the deadline passes; 1, 0 at the deadline, -1 on an error.
inline int pollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000)));
    if (ready > 0) return 1;
    if (ready == 0 && left <= 0) return 0;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// A blocking TCP socket connected to 127.0.0.1:port, or -1 (errno set). A connect that a signal
// interrupts goes on in the kernel and cannot be repeated, so the connect runs without blocking and
// its end is waited for.
inline int connectLoopback(uint16_t port, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      int ready = pollUntil(fd, POLLOUT, deadline);
      socklen_t length = sizeof error;
      if (ready == 0)
        error = ETIMEDOUT;
      else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  if (error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, written to *port; -1 on a failure.
inline int listenLoopback(uint16_t* port, int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The next connection on a listening socket, or -1 when accept fails for another reason.
inline int acceptRetrying(int listener) {
  return retryInterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
}

// Sends all bytes unless the peer closes, fails or stops reading until the deadline.
inline bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (pollUntil(fd, POLLOUT, deadline) <= 0) return false;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the peer closes (true) or fails or the deadline passes (false); what it read is kept
// in *into when given, otherwise dropped.
inline bool readUntilClosed(int fd, Clock::time_point deadline, std::string* into = nullptr) {
  char buffer[16384];
  for (;;) {
    if (pollUntil(fd, POLLIN, deadline) <= 0) return false;
    ssize_t got = retryInterrupted([&] { return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT); });
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (into) into->append(buffer, static_cast<size_t>(got));
  }
}

// Closes with a reset rather than the orderly end, for a socket whose exchange is over: the client
// port then keeps no TIME-WAIT entry, which at thousands of connections a second would make later
// connects to the same server wait for a free port.
inline void closeWithoutTimeWait(int fd) {
  linger immediately{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
  ::close(fd);
}

// One client exchange with a server in this process: connects, sends the bytes, half-closes and reads
// until the server closes. A server that stops taking connections (threads or descriptors used up) is
// a failure too, so the target aborts naming it.
inline void exchangeOnce(uint16_t port, std::string_view bytes, const char* server) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int fd = connectLoopback(port, deadline);
  if (fd < 0) {
    std::perror(server);
    std::abort();
  }
  sendAll(fd, bytes, deadline);
  ::shutdown(fd, SHUT_WR);
  readUntilClosed(fd, deadline);
  closeWithoutTimeWait(fd);
}

}  // namespace brelvox::fuzz
