#include "platform/net/TcpSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brelvox {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

std::string errnoText(int err) { return std::strerror(err); }

// Reads the current flags first so that the others survive the change. The two commands must be a
// matching pair, such as F_GETFL with F_SETFL.
void setFlag(int fd, int getCommand, int setCommand, int flag, bool on) {
  const int flags = ::fcntl(fd, getCommand, 0);
  ::fcntl(fd, setCommand, on ? (flags | flag) : (flags & ~flag));
}

// The smaller of two waits in milliseconds, where a negative one waits forever.
int shorterWait(int a, int b) {
  // For example, -1 and 500 give 500, 200 and 500 give 200, and two negative waits stay negative,
  // which poll takes as forever.
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

TcpSocket::TcpSocket() : in_(new char[kBufferSize]) {
  int ends[2];
  if (::pipe(ends) != 0) throw IoError(errnoText(errno));
  wakeRead_ = ends[0];
  wakeWrite_ = ends[1];
  for (int fd : ends) {
    setFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true);
    setFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true);
  }
}

TcpSocket::~TcpSocket() {
  close();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void TcpSocket::interrupt() {
  // Only the first call writes, so the pipe holds at most one byte. The flag is set before the
  // write, so a poll woken by the pipe finds it set.
  if (interrupted_.exchange(true)) return;
  const char byte = 1;
  // The pipe is empty until now and stays readable from here on: every poll after this one wakes too.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
}

bool TcpSocket::hasUnreadInput() {
  if (inPos_ < inLen_) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void TcpSocket::await(int fd, short events, int timeoutMs) {
  for (;;) {
    if (interrupted_) throw SocketInterruptedError("Socket interrupted");
    int wait = timeoutMs;
    bool deadlineDecides = false;
    if (deadline_) {
      // Rounding up turns 0.4 ms left into a wait of 1 ms, not 0, so poll does not give up just
      // before the deadline. A deadline already passed becomes 0, which still polls once and
      // accepts a socket that is ready.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      const int leftMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
      // With a time-out of 500 ms and 300 ms left, the wait is 300 and the deadline is reported;
      // with 800 left it is 500 and the time-out is reported. A tie goes to the deadline.
      deadlineDecides = timeoutMs < 0 || leftMs <= timeoutMs;
      wait = shorterWait(wait, leftMs);
    }
    pollfd p[2] = {{fd, events, 0}, {wakeRead_, POLLIN, 0}};
    const int n = ::poll(p, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(errnoText(errno));
    }
    if (p[1].revents != 0) continue;  // the interrupted flag ends it above
    // An error or hang-up on fd also counts as ready; the caller's next socket call brings out the
    // actual error.
    if (n > 0) return;
    if (deadlineDecides) throw SocketTimeoutError("Deadline passed");
    throw SocketTimeoutError(events == POLLOUT ? "Write timed out" : "Read timed out");
  }
}

// On success the caller owns the returned descriptor; on any exception it is closed here first.
int TcpSocket::connectOne(const addrinfo& ai, int timeoutMs) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) throw IoError(errnoText(errno));
  try {
    setFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
      // After EINTR the kernel carries on with the attempt, so it is awaited just like
      // EINPROGRESS.
      if (errno != EINPROGRESS && errno != EINTR) throw IoError(errnoText(errno));
      try {
        await(fd, POLLOUT, timeoutMs);
      } catch (const SocketTimeoutError&) {
        throw SocketTimeoutError("Connect timed out");
      }
      // Becoming writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) throw IoError(errnoText(err));
    }
    // Reads and writes wait in poll, bounded by the time-out and the deadline; the calls themselves never block.
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

void TcpSocket::connect(const std::string& host, int port, int timeoutMs) {
  // Leaves fd_ at -1, which the check after the loop relies on to see that no address worked. The
  // old connection is gone even if the arguments are then rejected.
  close();
  if (port < 0 || port > 65535) throw std::invalid_argument("port out of range:" + std::to_string(port));
  if (interrupted_) throw SocketInterruptedError("Socket interrupted");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw IoError("Unknown host " + host + " (" + ::gai_strerror(rc) + ")");
  std::string lastFailure = "No address for " + host;
  bool timedOut = false;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    try {
      fd_ = connectOne(*ai, timeoutMs);
      break;
    } catch (const SocketInterruptedError&) {
      ::freeaddrinfo(found);
      throw;
    } catch (const SocketTimeoutError& e) {
      lastFailure = e.what();
      // The last attempt decides the type thrown: a time-out followed by a refusal ends as a plain
      // IoError.
      timedOut = true;
    } catch (const IoError& e) {
      lastFailure = e.what();
      timedOut = false;
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    if (timedOut) throw SocketTimeoutError(lastFailure);
    throw IoError(lastFailure);
  }
  // Commands are written whole and then answered; waiting for more bytes to coalesce only adds delay.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpSocket::setReadTimeout(int ms) { readTimeoutMs_ = ms; }

bool TcpSocket::fill() {
  if (fd_ < 0) throw IoError("Socket closed");
  // Discards the consumed bytes before waiting, so if the wait throws, the buffer is consistently
  // empty and a later read can try again.
  inPos_ = inLen_ = 0;
  for (;;) {
    await(fd_, POLLIN, readTimeoutMs_);
    ssize_t n = ::recv(fd_, in_.get(), kBufferSize, 0);
    if (n >= 0) {
      inLen_ = static_cast<size_t>(n);
      return n > 0;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) throw IoError(errnoText(errno));
  }
}

std::optional<std::string> TcpSocket::readLine(size_t maxLength) {
  std::string line;
  bool any = false;
  for (;;) {
    if (inPos_ >= inLen_ && !fill()) {
      if (!any) return std::nullopt;
      return line;
    }
    any = true;
    const char* start = in_.get() + inPos_;
    const size_t available = inLen_ - inPos_;
    const void* lf = std::memchr(start, '\n', available);
    const size_t len = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : available;
    // Compared by subtraction because adding could overflow with kNoLimit. The line never exceeds
    // maxLength, so the difference cannot wrap: with a limit of 10 and 8 bytes held, 3 more throw.
    if (len > maxLength - line.size()) throw SocketLimitError("Line longer than " + std::to_string(maxLength) + " bytes");
    line.append(start, len);
    if (lf) {
      inPos_ += len + 1;
      return line;
    }
    inPos_ = inLen_;
  }
}

int TcpSocket::readByte() {
  if (inPos_ >= inLen_ && !fill()) return -1;
  // The cast keeps byte 0xFF at 255, distinct from the -1 that marks the end.
  return static_cast<unsigned char>(in_[inPos_++]);
}

size_t TcpSocket::read(char* out, size_t n) {
  if (n == 0) return 0;
  if (inPos_ >= inLen_ && !fill()) return 0;
  size_t take = std::min(n, inLen_ - inPos_);
  std::memcpy(out, in_.get() + inPos_, take);
  inPos_ += take;
  return take;
}

void TcpSocket::write(std::string_view bytes) {
  if (fd_ < 0) throw IoError("Socket closed");
  out_.append(bytes);
  if (out_.size() >= kBufferSize) flush();
}

void TcpSocket::flush() {
  if (out_.empty()) return;
  std::string pending;
  // Emptied before sending, so a failed send is not repeated by the next flush after part of it
  // may have gone out.
  pending.swap(out_);
  sendAll(pending.data(), pending.size());
}

void TcpSocket::sendAll(const char* data, size_t n) {
  if (fd_ < 0) throw IoError("Socket closed");
  while (n > 0) {
    // A peer that stops reading must not block a writer forever either.
    await(fd_, POLLOUT, readTimeoutMs_);
    // MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE that could end the
    // process. A send may take only part of the data; the loop continues with the rest.
    ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw IoError(errnoText(errno));
    }
    data += sent;
    n -= static_cast<size_t>(sent);
  }
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inLen_ = inPos_ = 0;
  out_.clear();
}

}  // namespace brelvox
