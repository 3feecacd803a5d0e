#pragma once
// The relay server's end of one websocket connection: a root channel member whose peer is a relay
// client. Created for every upgrade on the relay's websocket path (EventsWebSocketServlet); its
// callbacks run on that connection's server thread, send on any thread.
//
// The handshake ends with a reply of type "connectionId" (the id, "remoteIP", "properties",
// "channelProperties"); then the session joins its default channel (or takes the place of an older
// connection with the same id) and, when it asked to, becomes the channel's collector.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/WebSocketServerSession.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkSessionBase.h"

namespace zephlink {

class ZephlinkServerWebsocket : public ZephlinkSessionBase {
 public:
  using ValueMap = std::map<std::string, std::vector<std::string>>;
  // Channels one connection may be a member of at once.
  static constexpr size_t kMaxChannelsPerSession = 64;
  // An outstanding ping older than this is given up and a new one may go out.
  static constexpr int64_t kPingGiveUpMs = 30000;

  ZephlinkServerWebsocket();

  // Websocket callbacks.
  void onConnect(const brelvox::WebSocketSessionPtr& session);
  void onText(const brelvox::WebSocketSessionPtr& session, const std::string& text);
  void onClose(int status, const std::string& reason);
  void onError(const std::string& cause);

  bool containsConnectionId(const std::optional<std::string>& id) const override;
  std::optional<std::string> getConnectionId() const override;
  std::shared_ptr<ZephlinkChannel> getDefaultChannel() const override;
  PropertiesSnapshot getProperties() override;
  std::optional<std::string> getRemoteIP() const override;
  std::optional<std::string> storageAddress() const override { return getRemoteIP(); }
  bool isConnected() const override { return connected_; }
  bool isRootConnection() const override { return true; }
  // Fills "srcId" with this session's id when missing and queues the text; never waits.
  void send(ZephlinkMessage message) override;
  // The text as it is when the message names its source; otherwise as send makes it.
  void sendPrepared(const ZephlinkMessage& message, const std::shared_ptr<const std::string>& text) override;
  Json toJSONObject() override;

  // A message routed into the relay from this connection.
  void handleMessage(ZephlinkMessage& message);
  void handleRequest(const ZephlinkMessage& request);
  void finishHandshake();
  void ping();
  void processHeaders(const ValueMap& headers);
  void processParameters(const ValueMap& parameters);
  void mergeProperties(const std::optional<Json>& object);
  void addChannel(const std::optional<std::string>& name);
  void removeChannel(const std::optional<std::string>& name);
  // Takes the default channel's collector role unless another connected member holds it.
  bool becomeCollector();
  bool dropCollector();
  void cleanUp();

  brelvox::WebSocketSessionPtr getWebsocketSession() const;
  std::string getSocketPath() const;
  Json getHeaders() const;
  Json getCookies() const;
  bool isCollector() const { return collector_; }
  // Whether a handshake has come in (it may still be waiting for its answer).
  bool hasHandshakeArrived() const { return handshakeArrived_; }
  // At shutdown: leaving its channels, the session is announced to no one.
  void leaveQuietly() { leavesQuietly_ = true; }
  int64_t getPingSentAt() const { return pingSentAt_; }
  int64_t getConnectedAt() const { return connectedAt_; }

  // "X-Real-IP" is taken only from a peer on this machine (a proxy in front of the relay).
  static bool believesForwardedAddress(const std::optional<std::string>& peer);

 private:
  void takeHandshake(const ZephlinkMessage& handshake);
  // Whom the channels this session makes count against: its address.
  std::string caller() const;
  bool isMemberOf(const std::string& channel) const;
  static std::string channelCapText();
  void subscribe(const ZephlinkMessage& request);
  std::string claimFreshId();
  // "srcId" is this connection's id or that of a remote session behind it; anything else is replaced.
  void speakForThisConnection(ZephlinkMessage& message) const;
  // Drops the updates of a property change that name a channel not joined or another session.
  void keepOwnUpdates(ZephlinkMessage& message) const;
  void answerPing(const ZephlinkMessage& ping);
  void takePong(const ZephlinkMessage& pong);
  // Lists this session in the channel; beforeListed sends the handshake answer (see addMember).
  void joinDefaultChannel(const ZephlinkChannelPtr& channel, const std::function<void()>& beforeListed);
  void sendError(const ZephlinkMessage& request, const std::string& text);
  // The text send() queues for the message: an error in its place when it is too large to go out.
  std::string outgoingText(ZephlinkMessage message) const;
  void sendText(std::string text);
  void sendText(const std::shared_ptr<const std::string>& text);

  mutable std::mutex mutex_;  // the fields below up to the atomics
  brelvox::WebSocketSessionPtr websocketSession_;
  std::optional<std::string> connectionId_;
  ZephlinkChannelPtr defaultChannel_;
  std::string socketPath_;
  std::optional<std::string> remoteIP_;
  Json headers_ = Json::object();
  Json cookies_ = Json::object();

  std::atomic<bool> collector_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> handshakeArrived_{false};
  std::atomic<bool> leavesQuietly_{false};
  std::atomic<int64_t> pingSentAt_{0};
  std::atomic<int64_t> connectedAt_{0};
  std::atomic<int64_t> rx_{0};
  std::atomic<int64_t> tx_{0};
};

}  // namespace zephlink
