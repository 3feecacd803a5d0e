#pragma once
// One websocket connection accepted by HttpServer. send and close may be called from any thread;
// frames go out in the order they were queued, written by the server's sender threads, so a caller
// never waits for a slow client.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpServerRequest.h"

struct mg_connection;

namespace brelvox {

class WebSocketServerSender;

namespace websocket {
constexpr int kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
              kOpPong = 0xA;
constexpr int kCloseNormal = 1000, kCloseGoingAway = 1001, kCloseProtocolError = 1002,
              kCloseNoStatus = 1005, kCloseAbnormal = 1006, kCloseInvalidData = 1007, kCloseTooBig = 1009;

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);
// Whether a peer may send this status in a close frame.
bool isSendableCloseStatus(int status);

// The payload of a close frame: the status in two bytes, then the reason cut to fit one frame.
std::string closePayload(int status, const std::string& reason);

// Joins the frames of one message. Pure: fed frame by frame, it says what the connection must do.
class MessageAssembler {
 public:
  explicit MessageAssembler(size_t maxMessageBytes) : maxBytes_(maxMessageBytes) {}

  struct Result {
    enum class Action { None, Text, Ping, Close, TooBig, ProtocolError, InvalidData } action = Action::None;
    std::string payload;  // the text, the ping payload or the close reason
    int closeStatus = 0;  // for Close: the peer's status (1005 when it gave none)
  };
  // reserved: any of the three reserved bits was set (no extension is agreed, so that is an error).
  Result feed(int opcode, bool fin, std::string_view data, bool reserved = false);

 private:
  size_t maxBytes_;
  std::string pending_;
  enum class Kind { None, Text, Binary } kind_ = Kind::None;
};
}  // namespace websocket

class WebSocketServerSession : public std::enable_shared_from_this<WebSocketServerSession> {
 public:
  // Queued frames of one session beyond this are refused: the client has stopped reading.
  static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  WebSocketServerSession(uint64_t id, HttpServerRequest upgrade, WebSocketServerSender& sender,
                         size_t maxMessageBytes);

  uint64_t id() const { return id_; }
  // The upgrade request: path, path info below the mount, headers, query, peer address.
  const HttpServerRequest& upgradeRequest() const { return upgrade_; }
  const std::string& peerAddress() const { return upgrade_.peerAddress; }
  bool isOpen() const { return open_; }

  // Queues one text frame; false when the session is closed or the client does not keep up.
  bool send(std::string text);
  bool send(std::shared_ptr<const std::string> text);
  // Queues a close frame behind what is queued; the connection ends when the client answers it.
  void close(int status = websocket::kCloseNormal, const std::string& reason = {});

  // Used by HttpServer on the connection's own thread.
  void attach(mg_connection* connection);
  void writeNow(int opcode, std::string_view payload);
  void writeClose(int status, const std::string& reason);
  // After this no frame is written; returns the status and reason the session ended with.
  void markClosed(int status, std::string reason);
  int closeStatus() const { return closeStatus_; }
  const std::string& closeReason() const { return closeReason_; }
  websocket::MessageAssembler& assembler() { return assembler_; }

  // Used by the sender threads: writes a few queued frames, and asks to be scheduled again when more wait.
  void drain();

  static int liveCount();
  ~WebSocketServerSession();

 private:
  struct Outgoing {
    int opcode;
    std::shared_ptr<const std::string> payload;
  };
  bool enqueue(Outgoing item);
  bool writeLocked(int opcode, std::string_view payload);

  const uint64_t id_;
  const HttpServerRequest upgrade_;
  WebSocketServerSender& sender_;
  websocket::MessageAssembler assembler_;

  std::mutex stateMutex_;  // queue, scheduling, open
  std::deque<Outgoing> queue_;
  size_t queuedBytes_ = 0;
  bool scheduled_ = false;
  std::atomic<bool> open_{true};

  std::mutex writeMutex_;  // one writer on the connection at a time; markClosed waits for it
  mg_connection* connection_ = nullptr;
  std::atomic<bool> closeSent_{false};
  int closeStatus_ = websocket::kCloseAbnormal;
  std::string closeReason_;
};

using WebSocketSessionPtr = std::shared_ptr<WebSocketServerSession>;

}  // namespace brelvox
