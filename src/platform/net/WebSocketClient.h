#pragma once
// A websocket client over QWebSocket, for the program's links to other programs (the relay client,
// the Ombrix link, the remote-instance backend). Each WebSocketClient runs one QThread with its own
// event loop; every connection it opens lives on that thread.
//
// Guarantees:
// - Callbacks run on the client's thread, one at a time, never on the caller's. A connection's
//   onConnect comes first, then its onText calls in the order the frames arrived, then exactly one
//   final callback: onClose (a close by either side, the peer dropping the connection, or stop()) or
//   onError (a network or TLS failure, or the idle time-out). Nothing follows the final callback.
// - A failed connect attempt makes no callback; connect() reports it by throwing.
// - send, close and disconnect may be called from any thread, concurrently; frames sent from one
//   thread go out in the order sent. They never wait for the network.
// - wss connections verify the server's certificate and host name against the system's authorities
//   (plus the extra ones of the options); a connection that fails the check never opens.
// - stop() ends every connection (onClose with 1001), quits the thread and joins it; when it returns
//   no callback runs any more. The destructor stops. A callback must not block on a thread that may
//   be waiting in stop() for this client.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvox {

class WebSocketClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebSocketClientOptions {
  // A connection with no frame received or sent for this long fails with onError; 0: never.
  int64_t idleTimeoutMs = 0;
  // connect() gives up after this long without an open connection.
  int64_t connectTimeoutMs = 30000;
  // A longer incoming message or frame fails the connection. The socket reads ahead no more than one
  // such frame (Qt takes a frame's payload only once all of it has been read): unbounded, a peer that
  // sends faster than its frames are handled would have the socket and TLS layers hold all it sends.
  int64_t maxMessageBytes = 16 * 1024 * 1024;
  // Certificate authorities (PEM text) trusted besides the system's.
  std::vector<std::string> extraCaCertificatesPem;
  std::string threadName = "WebSocketClient";
};

class WebSocketClient;

// One connection of a WebSocketClient. Safe to use from any thread, also after the client stopped
// (then it only answers false and does nothing).
class WebSocketConnection {
 public:
  struct State;
  struct Core;
  WebSocketConnection(uint64_t id, std::string url, std::shared_ptr<Core> core);
  ~WebSocketConnection();

  uint64_t id() const { return id_; }
  const std::string& url() const { return url_; }
  // Open from just before onConnect until the final callback.
  bool isOpen() const;
  // The server's address as text, empty before the connection opened.
  std::string peerAddress() const;

  // Queues one text frame; false when the connection is not open.
  bool send(std::string text);
  // Starts the closing handshake; onClose follows when it ends.
  void close(int code = 1000, std::string reason = {});
  // Drops the connection without a closing handshake; onClose (1006) follows.
  void disconnect();

  State& state() { return *state_; }

 private:
  const uint64_t id_;
  const std::string url_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<State> state_;
};

using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;

struct WebSocketClientHandlers {
  std::function<void(const WebSocketConnectionPtr&)> onConnect;
  std::function<void(const WebSocketConnectionPtr&, const std::string& text)> onText;
  std::function<void(const WebSocketConnectionPtr&, int code, const std::string& reason)> onClose;
  std::function<void(const WebSocketConnectionPtr&, const std::string& error)> onError;
};

class WebSocketClient {
 public:
  explicit WebSocketClient(WebSocketClientOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Starts the thread; starting a started client does nothing. A stopped client may start again.
  void start();
  // Opens a connection to url (ws:// or wss://) with a plain upgrade request and waits for the
  // outcome: the open connection (its onConnect has returned), or WebSocketClientError when the
  // address is bad, the server refuses, TLS fails, the time-out passes or the client stops. Must not
  // be called on the client's own thread (from a callback).
  WebSocketConnectionPtr connect(const std::string& url, WebSocketClientHandlers handlers);
  void stop();
  bool isRunning() const;
  int openConnections() const;
  // Whether the calling thread is this client's thread (inside a callback).
  bool onClientThread() const;

 private:
  std::shared_ptr<WebSocketConnection::Core> core_;
};

}  // namespace brelvox
