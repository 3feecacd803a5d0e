#pragma once
// Plain-socket clients for tests of the HTTP and websocket server: requests are sent exactly as written
// (no normalising of "..", no following of redirects), and websocket frames can be shaped by hand.
// Loopback only.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvox::test {

struct RawHttpReply {
  int status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const;
  size_t headerCount(const std::string& lowerName) const { return headers.count(lowerName); }
};

// One request over a new connection to 127.0.0.1:port; extra header lines without line breaks.
RawHttpReply rawHttp(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extraHeaders = {}, const std::string& body = {});
inline RawHttpReply rawGet(int port, const std::string& target) { return rawHttp(port, "GET", target); }
// The same from a loopback source address (empty: the system's choice), with its own deadline.
RawHttpReply rawHttpFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& extraHeaders = {}, const std::string& body = {},
                         int timeoutMs = 10000);

// A connected socket from source (a loopback address; empty: the system's choice) to 127.0.0.1:port,
// or -1. Sends time out after timeoutMs. receiveBuffer > 0 sets the socket's receive buffer.
int connectLoopback(int port, int timeoutMs, const std::string& source = {}, int receiveBuffer = 0);
// A websocket frame as a client sends it (masked); opcode may carry the reserved bits.
std::string maskedFrame(int opcode, std::string_view payload, bool fin = true);

class WebSocketTestClient {
 public:
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
  };

  // sourceAddress: the loopback address the client connects from (empty: the system's choice).
  explicit WebSocketTestClient(std::string sourceAddress = {}) : source_(std::move(sourceAddress)) {}
  ~WebSocketTestClient();
  WebSocketTestClient(const WebSocketTestClient&) = delete;
  WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

  // Opens the connection and completes the handshake; false when the server refuses.
  bool connect(int port, const std::string& path = "/events/", int timeoutMs = 5000,
               const std::vector<std::string>& extraHeaders = {});
  bool sendText(std::string_view text) { return sendFrame(0x1, text, true); }
  // opcode may carry the reserved bits too (0x10, 0x20, 0x40).
  bool sendFrame(int opcode, std::string_view payload, bool fin = true);
  // The next frame from the server, or nothing when none arrives in time or the connection ended.
  std::optional<Frame> receiveFrame(int timeoutMs = 5000);
  // The next text message, answering nothing and skipping pings.
  std::optional<std::string> receiveText(int timeoutMs = 5000);
  // Reads until the server closes; the status of its close frame, 1006 when it sent none, or nothing
  // when the connection is still open at the deadline.
  std::optional<int> waitClosed(int timeoutMs = 5000);
  // Sends a close frame and waits for the server's answer.
  void close(int status = 1000);
  void disconnect();
  bool connected() const { return fd_ >= 0; }
  const std::string& handshakeStatusLine() const { return statusLine_; }

 private:
  bool readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);

  std::string source_;
  int fd_ = -1;
  bool ended_ = false;
  std::string buffered_;
  std::string statusLine_;
};

}  // namespace brelvox::test
