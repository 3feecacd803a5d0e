/*
 * Binds a free loopback port in the constructor and leaves one connection to a background thread,
 * which answers the upgrade, then pulls one text after another from the source, frames it and
 * sends it. A second thread reads from the client meanwhile. The source runs on the serving
 * thread, so what it captures has to outlive the relay.
 */
#pragma once
// A relay written straight onto a socket: it accepts one websocket client and, as soon as the upgrade
// is answered, writes the frames it was given (or that its source makes, one at a time, so a flood of
// large frames is never held whole) as fast as the client reads them. What the client sends is read
// and dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCryptographicHash>

namespace zephlink::test {

class FloodingRelay {
 public:
  // The text of each frame in turn; none after the last.
  using FrameSource = std::function<std::optional<std::string>()>;

  explicit FloodingRelay(const std::vector<std::string>& frames)
      : FloodingRelay([frames, next = size_t{0}]() mutable -> std::optional<std::string> {
          // The closure holds its own copy of the frames, and its counter lives on between calls,
          // hence mutable.
          if (next == frames.size()) return std::nullopt;
          return frames[next++];
        }) {}
  explicit FloodingRelay(FrameSource source) : source_(std::move(source)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("the flooding relay cannot listen");
    // The address was bound with port 0, so the port the system picked has to be read back before
    // url() can name it.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting a socket down makes a blocked accept, recv or send return, which lets the serving
  // thread end and the join finish. The listener is closed only after the join, when the thread no
  // longer uses it.
  ~FloodingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/channel/"; }

 private:
  static std::string frame(const std::string& text) {
    std::string out(1, static_cast<char>(0x81));
    size_t n = text.size();
    if (n < 126) {
      out += static_cast<char>(n);
    } else if (n < 65536) {
      // 126 announces a length in two bytes, high byte first: 300 is written as 126, 1, 44.
      out += static_cast<char>(126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xff);
    } else {
      // 127 announces eight bytes, high byte first: 70000 ends in 1, 17, 112 after five zero
      // bytes.
      out += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    return out + text;
  }
  static bool sendAll(int client, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      // send may take only part of a large frame, so the rest is offered again from where it
      // stopped.
      ssize_t put = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return false;
      sent += static_cast<size_t>(put);
    }
    return true;
  }
  void serve() {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    client_ = client;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return finish(client);
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string header = "Sec-WebSocket-Key: ";
    size_t at = request.find(header);
    std::string key = at == std::string::npos ? "" : request.substr(at + header.size(), request.find("\r\n", at) - at - header.size());
    // The websocket handshake requires this digest of the client's key and the protocol's fixed
    // GUID; a client refuses an answer with another value.
    QByteArray accept = QCryptographicHash::hash(QByteArray::fromStdString(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                                 QCryptographicHash::Sha1).toBase64();
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + accept.toStdString() + "\r\n\r\n";
    // Without a reader, a client that sends much could block on full socket buffers and stop
    // reading the flood.
    std::thread drain([client] {
      char ignored[4096];
      while (::recv(client, ignored, sizeof ignored, 0) > 0) {
      }
    });
    bool open = sendAll(client, answer);
    while (open) {
      auto text = source_();
      if (!text) break;
      open = sendAll(client, frame(*text));
    }
    // After the last frame the link stays open until the client hangs up or the destructor shuts
    // it down.
    drain.join();
    finish(client);
  }
  void finish(int client) {
    // Cleared before the close, because the system may give the same descriptor number to another
    // socket afterwards.
    client_ = -1;
    ::close(client);
  }

  FrameSource source_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::thread thread_;
};

}  // namespace zephlink::test
