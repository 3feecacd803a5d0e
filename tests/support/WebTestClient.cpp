/*
 * Speaks HTTP/1.1 and the websocket protocol over blocking TCP sockets, with poll holding reads to
 * a deadline. An HTTP request reads until the server closes and parses the reply only afterwards.
 * The websocket client keeps bytes it has received but not yet used in buffered_, which the
 * handshake fills first and each frame read then drains. ended_ records that the stream ended
 * rather than that time ran out, and disconnect() resets both along with the socket.
 */
#include "support/WebTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

namespace brelvox::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int connectLoopback(int port, int timeoutMs, const std::string& source, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP agrees on its window scaling during the connection handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The port in from stays 0, so the system picks a free one on that address.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Seconds and microseconds: 2500 ms becomes 2 and 500000. On Linux the send time-out bounds
  // connect as well.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Without this, a small frame could be held back until the server acknowledges the one before
  // it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a write to
// a closed connection into an error return; otherwise SIGPIPE would end the test program.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what is available before the deadline; false on end of stream, error or time-out, and
// then ended tells which.
bool readSome(int fd, std::string& into, Clock::time_point deadline, bool* ended = nullptr) {
  // The cast drops fractions, so the added 1 makes 0.4 ms left a 1 ms wait instead of none. A
  // passed deadline is raised to 0, which still picks up data that has already arrived; a negative
  // value would make poll wait forever.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
  if (left < 0) left = 0;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    if (ended) *ended = true;
    return false;
  }
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void parseHead(const std::string& head, RawHttpReply& reply) {
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto space = statusLine.find(' ');
  // atoi stops at the first non-digit: "HTTP/1.1 404 Not Found" gives 404.
  if (space != std::string::npos) reply.status = std::atoi(statusLine.c_str() + space + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // A multimap keeps repeated headers apart, which headerCount relies on.
      reply.headers.emplace(lower(line.substr(0, colon)), value);
    }
    pos = end + 2;
  }
}

// Joins the chunks of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the
// text is taken from 3, and pos moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. A
// body cut off inside a chunk yields the part that arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\r\n", pos);
    if (end == std::string::npos) break;
    size_t size = std::stoul(body.substr(pos, end - pos), nullptr, 16);
    if (size == 0) break;
    out.append(body, end + 2, size);
    pos = end + 2 + size + 2;
  }
  return out;
}

}  // namespace

std::string RawHttpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

RawHttpReply rawHttp(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extraHeaders, const std::string& body) {
  return rawHttpFrom({}, port, method, target, extraHeaders, body);
}

RawHttpReply rawHttpFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& extraHeaders, const std::string& body, int timeoutMs) {
  RawHttpReply reply;
  int fd = connectLoopback(port, timeoutMs, source);
  if (fd < 0) return reply;
  // The reply is read until end of stream, so the server is asked to close; a connection kept open
  // would hold the call until its deadline.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) request += h + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string data;
  if (sendAll(fd, request)) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readSome(fd, data, deadline)) {
    }
  }
  ::close(fd);
  size_t headEnd = data.find("\r\n\r\n");
  // Without a complete head, status stays 0, whatever part of it arrived.
  if (headEnd == std::string::npos) return reply;
  parseHead(data.substr(0, headEnd), reply);
  reply.body = data.substr(headEnd + 4);
  if (lower(reply.header("transfer-encoding")) == "chunked") reply.body = dechunk(reply.body);
  return reply;
}

WebSocketTestClient::~WebSocketTestClient() { disconnect(); }

// statusLine_ is left alone, so the test can still read the server's answer after a refused
// handshake.
void WebSocketTestClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ended_ = false;
  buffered_.clear();
}

bool WebSocketTestClient::connect(int port, const std::string& path, int timeoutMs,
                                  const std::vector<std::string>& extraHeaders) {
  disconnect();
  fd_ = connectLoopback(port, timeoutMs, source_);
  if (fd_ < 0) return false;
  // A "Host:" line among the extra headers stands in for the loopback one.
  bool ownHost = std::any_of(extraHeaders.begin(), extraHeaders.end(),
                             [](const std::string& h) { return lower(h.substr(0, 5)) == "host:"; });
  std::string request = "GET " + path + " HTTP/1.1\r\n" +
                        (ownHost ? std::string() : "Host: 127.0.0.1:" + std::to_string(port) + "\r\n") +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& h : extraHeaders) request += h + "\r\n";
  request += "\r\n";
  if (!sendAll(fd_, request)) {
    disconnect();
    return false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!readSome(fd_, data, deadline)) {
      disconnect();
      return false;
    }
  }
  size_t headEnd = data.find("\r\n\r\n");
  statusLine_ = data.substr(0, data.find("\r\n"));
  // The server may send its first frames right behind the handshake, and one read can bring both;
  // what follows the head is kept for readExact.
  buffered_ = data.substr(headEnd + 4);
  if (statusLine_.find(" 101 ") == std::string::npos) {
    disconnect();
    return false;
  }
  return true;
}

bool WebSocketTestClient::sendFrame(int opcode, std::string_view payload, bool fin) {
  return fd_ >= 0 && sendAll(fd_, maskedFrame(opcode, payload, fin));
}

// The length takes one of three forms: up to 125 in the second byte itself, up to 65535 as 126 and
// two bytes, above that as 127 and eight bytes, high byte first. A payload of 300 bytes gives 0xFE
// 0x01 0x2C.
std::string maskedFrame(int opcode, std::string_view payload, bool fin) {
  std::string frame;
  // Only the top bit is masked off, so reserved bits in opcode pass through: 0x41 with fin gives
  // 0xC1.
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x7f));
  size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((n >> 8) & 0xff);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // One generator per thread, so threads that build frames at the same time share no state.
  static thread_local std::mt19937 random{std::random_device{}()};
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random() & 0xff);
  frame.append(mask, 4);
  size_t start = frame.size();
  frame.append(payload);
  // The server applies the same XOR with the four mask bytes to get the payload back.
  for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return frame;
}

// Takes n bytes only once all of them are there; on failure it removes nothing. Surplus bytes stay
// for the next call, so several frames arriving in one read come out one by one.
bool WebSocketTestClient::readExact(char* out, size_t n, Clock::time_point deadline) {
  while (buffered_.size() < n) {
    if (fd_ < 0 || !readSome(fd_, buffered_, deadline, &ended_)) return false;
  }
  std::memcpy(out, buffered_.data(), n);
  buffered_.erase(0, n);
  return true;
}

std::optional<WebSocketTestClient::Frame> WebSocketTestClient::receiveFrame(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char head[2];
  if (!readExact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0f;
  uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    unsigned char ext[2];
    if (!readExact(reinterpret_cast<char*>(ext), 2, deadline)) return std::nullopt;
    // High byte first: 0x01 0x2C is 300.
    length = (ext[0] << 8) | ext[1];
  } else if (length == 127) {
    unsigned char ext[8];
    if (!readExact(reinterpret_cast<char*>(ext), 8, deadline)) return std::nullopt;
    length = 0;
    for (unsigned char b : ext) length = (length << 8) | b;
  }
  frame.payload.resize(length);
  if (length > 0 && !readExact(frame.payload.data(), length, deadline)) return std::nullopt;
  return frame;
}

std::optional<std::string> WebSocketTestClient::receiveText(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // One deadline covers all skipped frames, so a stream of pings cannot extend the wait. At 0 a
    // frame that is already buffered is still returned.
    auto frame = receiveFrame(static_cast<int>(std::max<int64_t>(left, 0)));
    if (!frame) return std::nullopt;
    if (frame->opcode == 0x1) return frame->payload;
    if (frame->opcode == 0x8) return std::nullopt;
  }
}

std::optional<int> WebSocketTestClient::waitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto frame = receiveFrame(static_cast<int>(left));
    // ended_ separates a connection that ended without a close frame, 1006, from one that was
    // merely silent until the deadline.
    if (!frame) return ended_ ? std::optional<int>(1006) : std::nullopt;
    if (frame->opcode != 0x8) continue;
    // A close frame without a status is reported as 1005.
    if (frame->payload.size() < 2) return 1005;
    // The casts stop a byte such as 0xE8 from turning negative where char is signed: 0x03 0xE8
    // gives 1000.
    return (static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]);
  }
}

void WebSocketTestClient::close(int status) {
  std::string payload;
  payload += static_cast<char>((status >> 8) & 0xff);
  payload += static_cast<char>(status & 0xff);
  // Waits at most 2 seconds for the answer; the socket is closed either way.
  if (sendFrame(0x8, payload)) waitClosed(2000);
  disconnect();
}

}  // namespace brelvox::test
