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
#include <sys/time.h>
#include <unistd.h>

namespace brelvox {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

std::string errnoText(int err) { return std::strerror(err); }

void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Waits until fd is ready for events; false when timeoutMs passed first.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw IoError(errnoText(errno));
  }
}

// One attempt on one resolved address; returns the connected descriptor or throws.
int connectOne(const addrinfo& ai, int timeoutMs) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) throw IoError(errnoText(errno));
  try {
    if (timeoutMs < 0) {
      while (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINTR) throw IoError(errnoText(errno));
      }
    } else {
      setBlocking(fd, false);
      if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) throw IoError(errnoText(errno));
        if (!waitFor(fd, POLLOUT, timeoutMs)) throw SocketTimeoutError("Connect timed out");
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw IoError(errnoText(err));
      }
      setBlocking(fd, true);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

}  // namespace

TcpSocket::TcpSocket() : in_(new char[kBufferSize]) {}

TcpSocket::~TcpSocket() { close(); }

void TcpSocket::connect(const std::string& host, int port, int timeoutMs) {
  close();
  if (port < 0 || port > 65535) throw std::invalid_argument("port out of range:" + std::to_string(port));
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
    } catch (const SocketTimeoutError& e) {
      lastFailure = e.what();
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
  setReadTimeout(readTimeoutMs_);
}

void TcpSocket::setReadTimeout(int ms) {
  readTimeoutMs_ = ms;
  if (fd_ < 0) return;
  // A peer that stops reading must not block a writer forever either.
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool TcpSocket::fill() {
  if (fd_ < 0) throw IoError("Socket closed");
  if (readTimeoutMs_ >= 0 && !waitFor(fd_, POLLIN, readTimeoutMs_)) throw SocketTimeoutError("Read timed out");
  inPos_ = inLen_ = 0;
  for (;;) {
    ssize_t n = ::recv(fd_, in_.get(), kBufferSize, 0);
    if (n >= 0) {
      inLen_ = static_cast<size_t>(n);
      return n > 0;
    }
    if (errno != EINTR) throw IoError(errnoText(errno));
  }
}

std::optional<std::string> TcpSocket::readLine() {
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
    if (lf) {
      size_t len = static_cast<const char*>(lf) - start;
      line.append(start, len);
      inPos_ += len + 1;
      return line;
    }
    line.append(start, available);
    inPos_ = inLen_;
  }
}

int TcpSocket::readByte() {
  if (inPos_ >= inLen_ && !fill()) return -1;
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
  pending.swap(out_);
  sendAll(pending.data(), pending.size());
}

void TcpSocket::sendAll(const char* data, size_t n) {
  if (fd_ < 0) throw IoError("Socket closed");
  while (n > 0) {
    ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw SocketTimeoutError("Write timed out");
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
