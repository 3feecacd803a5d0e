#pragma once
// The relay client: links one local channel to a relay server over one websocket. What is sent to it
// leaves as a text frame; what arrives is dispatched here (handshake reply, responses, property
// changes, pings, blob chunks) or handed to the remote sessions that stand for the relay channel's
// other members.
//
// Threads: frames arrive and every callback runs on the websocket client's thread; each connect
// attempt runs on a thread of its own (it waits connectDelayMs, then connects, and until a first link
// is made retries with a growing pause); the keep-alive loop starts with the first connection. send may be called from any thread and never waits for the
// network; while no connection is held, messages are dropped.
//
// Lifetime: create() registers the client's shutdown hook for the life of the process.
// ZephlinkClient::runShutdownHooks() (the application's shutdown routine calls it, after its own
// steps and before ZephlinkChannel::shutdownHook) runs the hook of every client created: it takes the
// client and its remote sessions out of every channel, ends the keep-alive loop and connect attempts,
// drops the websocket and joins every thread of the client.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/TaskRunner.h"
#include "platform/net/WebSocketClient.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkSessionBase.h"

namespace zephlink {

class ZephlinkClient : public ZephlinkSessionBase {
  struct Key {};

 public:
  // The defaults are the protocol's; tests shorten them.
  struct Options {
    int64_t connectDelayMs = 1000;    // a connect attempt waits this long before it connects
    int64_t firstCheckMs = 2000;      // the keep-alive loop's first check after it starts
    int64_t checkIntervalMs = 10000;  // then one check (ping or reconnect) per interval
    int64_t idleTimeoutMs = 120000;   // the websocket's idle time-out
    int64_t connectTimeoutMs = 30000;
    // Until the first link is made, a failed attempt is retried after twice the last wait, up to this.
    int64_t maxRetryDelayMs = 60000;
    std::vector<std::string> extraCaCertificatesPem;  // trusted besides the system's authorities
  };

  // A client of defaultChannel for the relay at websocketUri ("wss://" + host + "/channel/"). Makes no
  // connection; starts the websocket client's thread and registers the shutdown hook.
  static std::shared_ptr<ZephlinkClient> create(ZephlinkChannelPtr defaultChannel, std::string websocketUri,
                                                Options options);
  static std::shared_ptr<ZephlinkClient> create(ZephlinkChannelPtr defaultChannel, std::string websocketUri) {
    return create(std::move(defaultChannel), std::move(websocketUri), Options());
  }
  ZephlinkClient(Key, ZephlinkChannelPtr defaultChannel, std::string websocketUri, Options options);
  ~ZephlinkClient() override;

  // Starts one connect attempt on a thread of its own and returns at once.
  void connect();
  // Drops the held websocket session (no closing message) and forgets it; its close callback follows.
  // With auto-reconnect off and no open session held, cleans up at once.
  void close();
  // Leaves every channel with the remote sessions behind this client; ends the keep-alive loop; drops
  // connect attempts begun before.
  void cleanUp();
  void setAutoReconnect(bool on) { autoReconnect_ = on; }
  bool isAutoReconnect() const { return autoReconnect_; }
  // "ZephlinkClient(" + "connected" / "disconnected" + ") - " + the relay address.
  std::string getName() const;
  std::string toString() const { return getName(); }

  // Fills "srcId" (once the id is known) and "channel" when missing, then sends the compact text.
  void send(ZephlinkMessage message) override;
  void transmit(ZephlinkMessage message) { send(std::move(message)); }
  void ping();
  void subscribe(const ZephlinkChannel& channel);
  void unsubscribe(const ZephlinkChannel& channel);
  // Connected: also asks the relay with "becomeCollector" / "dropCollector"; otherwise the next
  // handshake carries the flag.
  void setCollector(bool on);
  bool isCollector() const { return collector_; }
  // Connected: a property change through the channels; otherwise only the local object changes.
  void setProperty(const std::string& key, const std::optional<Json>& value);

  // Every message that arrives from the relay.
  void handleWebSocketEvent(const ZephlinkMessage& message);

  // The client's part of the ordered shutdown; runs its work once.
  void shutdownHook();
  static void runShutdownHooks();

  bool containsConnectionId(const std::optional<std::string>& id) const override;
  std::optional<std::string> getConnectionId() const override;
  std::shared_ptr<ZephlinkChannel> getDefaultChannel() const override { return defaultChannel_; }
  PropertiesSnapshot getProperties() override;
  std::optional<std::string> getRemoteIP() const override;
  bool isConnected() const override;
  bool isRootConnection() const override { return true; }
  Json toJSONObject() override;

  const std::string& getWebsocketUri() const { return websocketUri_; }
  bool isKeepAliveRunning() const;

  // Receives the websocket callbacks of one connect attempt for its client.
  class EventsWebSocket;

 private:
  struct Loop {
    std::thread thread;
    std::shared_ptr<brelvox::StopSignal> stop;
  };
  struct Attempt {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    uint64_t generation = 0;
  };

  std::shared_ptr<ZephlinkClient> selfClient();
  void connectAttempt(uint64_t generation);
  bool tryConnect(uint64_t generation);
  void run(const std::shared_ptr<brelvox::StopSignal>& stop);
  bool keepAliveCurrent(const std::shared_ptr<brelvox::StopSignal>& stop) const;
  void startKeepAliveIfNone();
  void retireKeepAlive();
  void stopThreads();

  void onConnect(uint64_t generation, const brelvox::WebSocketConnectionPtr& session);
  void onText(const std::string& text);
  void onClose();
  void onError(const std::string& error);
  bool answersCallbacks(uint64_t generation) const;
  void sendHandshake();
  void takeHandshakeReply(const ZephlinkMessage& reply);
  void answerPing(const ZephlinkMessage& ping);

  const ZephlinkChannelPtr defaultChannel_;
  const std::string websocketUri_;
  const Options options_;
  std::unique_ptr<brelvox::WebSocketClient> webSocketClient_;

  mutable std::mutex mutex_;  // the fields below up to the atomics
  std::optional<std::string> connectionId_;
  std::optional<std::string> remoteIP_;
  brelvox::WebSocketConnectionPtr websocketSession_;
  std::shared_ptr<EventsWebSocket> socket_;

  std::atomic<bool> autoReconnect_{true};
  std::atomic<bool> collector_{false};
  std::atomic<bool> shutDown_{false};
  // Bumped by cleanUp: connect attempts of an earlier generation do not connect.
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex threadsMutex_;  // the threads below
  std::optional<Loop> keepAlive_;    // the running keep-alive loop ("keepAliveThread")
  std::vector<std::thread> retired_;  // loops told to end, joined at shutdown
  std::vector<Attempt> attempts_;
  std::shared_ptr<brelvox::StopSignal> attemptsStop_ = std::make_shared<brelvox::StopSignal>();
};

}  // namespace zephlink
