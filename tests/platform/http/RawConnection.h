#pragma once
// Plain TCP connections for server tests whose clients misbehave on purpose, and the websocket
// handshake such a client sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace brelvox::test {

// A plain TCP connection from a chosen loopback address, for clients that misbehave on purpose.
class RawConnection {
 public:
  RawConnection(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) ADD_FAILURE() << "bind to " << from;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) { return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // What arrives until the server closes or the deadline passes; ended tells which.
  std::string receiveAll(int timeoutMs, bool* ended = nullptr) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return data;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (ended) *ended = true;
        return data;
      }
      data.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has closed its end; what it sent before is kept in received().
  bool ended() {
    while (!ended_) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended_ = true;
    }
    return ended_;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string received_;
};

inline std::string upgradeRequest(const std::string& path,
                                  const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==", const std::string& extra = {}) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         key + "\r\n" + extra + "\r\n";
}

inline int statusOf(const std::string& reply) {
  auto space = reply.find(' ');
  return reply.rfind("HTTP/1.", 0) == 0 && space != std::string::npos ? std::atoi(reply.c_str() + space + 1) : 0;
}

}  // namespace brelvox::test
