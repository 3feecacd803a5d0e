// The relay client as a session: sending, its properties, and what it does with each message that
// arrives from the relay.
#include "zephlink/client/ZephlinkClient.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/PropertyLimits.h"
#include "zephlink/ZephlinkPropertyChangeMessage.h"
#include "zephlink/ZephlinkRemoteSession.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

std::optional<std::string> metaString(const ZephlinkMessage& message, const char* key) {
  const Json* value = message.findMeta(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A number as a whole number of milliseconds; 0 for anything else.
int64_t wholeNumber(const Json* value) {
  if (!value || !value->is_number()) return 0;
  // Integers stay out of the double path, which is exact only up to 2^53; a fraction such as 12.9
  // becomes 12.
  if (value->is_number_integer()) return value->get<int64_t>();
  return static_cast<int64_t>(value->get<double>());
}

// Channel updates only for channels this process has: each channel a relay could make here by naming
// it would be held until it idled out, so a stream of new names would grow the program without end.
void dropUpdatesOfUnknownChannels(ZephlinkMessage& change) {
  Json& updates = change.getZephlinkMeta()["updates"];
  if (!updates.is_array()) return;
  // Session updates and items that are not objects stay for processUpdates; only an update of type
  // "channel" whose id findChannel does not know is taken out.
  std::erase_if(updates.get_ref<Json::array_t&>(), [](const Json& update) {
    return update.is_object() && json::getString(update, "type", "") == "channel" &&
           !ZephlinkChannel::findChannel(json::getString(update, "id", ""));
  });
}

}  // namespace

ZephlinkClient::ZephlinkClient(Key, ZephlinkChannelPtr defaultChannel, std::string websocketUri, Options options)
    : defaultChannel_(std::move(defaultChannel)), websocketUri_(std::move(websocketUri)), options_(std::move(options)) {
  // A failed start is logged and not passed on, so the object exists all the same; while it has no
  // websocketSession_, send drops what it is given.
  try {
    brelvox::WebSocketClientOptions ws;
    ws.idleTimeoutMs = options_.idleTimeoutMs;
    ws.connectTimeoutMs = options_.connectTimeoutMs;
    ws.extraCaCertificatesPem = options_.extraCaCertificatesPem;
    ws.threadName = "ZephlinkClient";
    webSocketClient_ = std::make_unique<brelvox::WebSocketClient>(ws);
    webSocketClient_->start();
  } catch (const std::exception& e) {
    brelvox::log::failure("ZephlinkClient: the websocket client did not start", e);
  }
}

std::optional<std::string> ZephlinkClient::getConnectionId() const {
  std::lock_guard lock(mutex_);
  return connectionId_;
}

std::optional<std::string> ZephlinkClient::getRemoteIP() const {
  std::lock_guard lock(mutex_);
  return remoteIP_;
}

bool ZephlinkClient::isConnected() const {
  std::lock_guard lock(mutex_);
  return websocketSession_ && websocketSession_->isOpen();
}

bool ZephlinkClient::containsConnectionId(const std::optional<std::string>& id) const {
  // Needed before the comparison: two empty optionals are equal, so with no id assigned yet a
  // missing id would otherwise match.
  if (!id) return false;
  if (id == getConnectionId()) return true;
  return ZephlinkRemoteSession::isChild(this, id);
}

std::string ZephlinkClient::getName() const {
  return std::string("ZephlinkClient(") + (isConnected() ? "connected" : "disconnected") + ") - " + websocketUri_;
}

PropertiesSnapshot ZephlinkClient::getProperties() {
  auto ip = getRemoteIP();
  properties_.putAll({{"_class", Json("ZephlinkClient")},
                      {"_listeners", Json(messageListenerCount())},
                      {"_remoteIP", ip ? std::optional<Json>(Json(*ip)) : std::nullopt}});
  return properties_.snapshot();
}

Json ZephlinkClient::toJSONObject() {
  Json status = Json::object();
  if (auto id = getConnectionId()) status["connectionId"] = *id;
  status["defaultChannel"] = defaultChannel_ ? Json(defaultChannel_->getName()) : Json();
  // Reads the stored properties as they are; unlike getProperties it does not refresh the computed
  // keys, so these may be out of date or absent.
  status["properties"] = *properties_.snapshot();
  return status;
}

void ZephlinkClient::send(ZephlinkMessage message) {
  brelvox::WebSocketConnectionPtr session;
  std::optional<std::string> id;
  {
    // Both are copied under one lock so that they belong together, and the write below runs
    // without it. The shared pointer keeps the connection object alive meanwhile.
    std::lock_guard lock(mutex_);
    session = websocketSession_;
    id = connectionId_;
  }
  if (!session) return;
  // Only gaps are filled: a message from a remote session keeps the channel set there. This must
  // come before toString, which makes the text that goes out.
  message.setSourceIdIfNull(id);
  if (defaultChannel_) message.setChannelIfNull(defaultChannel_->getName());
  session->send(message.toString());
}

void ZephlinkClient::ping() {
  ZephlinkMessage ping;
  ping.setType(std::string("ping"));
  ping.setChannel(defaultChannel_.get());
  ping.setMetaField("timestamp", brelvox::currentTimeMillis());
  send(std::move(ping));
}

// handleWebSocketEvent looks the channel up by name when the "subscribe" response arrives, so its
// properties are merged only if the channel exists here by then. Without a connection nothing is
// sent or kept for later.
void ZephlinkClient::subscribe(const ZephlinkChannel& channel) {
  ZephlinkMessage status;
  status.setType(std::string("ConnectionStatus"));
  status.setChannel(&channel);
  status.setMetaField("connected", true);
  status.setMetaField("properties", Json(*getProperties()));
  send(std::move(status));
}

void ZephlinkClient::unsubscribe(const ZephlinkChannel& channel) {
  ZephlinkMessage status;
  status.setType(std::string("ConnectionStatus"));
  status.setChannel(&channel);
  status.setMetaField("connected", false);
  status.setMetaField("properties", Json(*getProperties()));
  send(std::move(status));
}

void ZephlinkClient::setCollector(bool on) {
  // Stored even when offline: sendHandshake announces the flag, and takeHandshakeReply asks for
  // the role again if it is on, so the choice holds for the next connection.
  collector_ = on;
  if (!isConnected()) return;
  ZephlinkMessage request;
  request.setRequest(std::string(on ? "becomeCollector" : "dropCollector"));
  send(std::move(request));
}

void ZephlinkClient::setProperty(const std::string& key, const std::optional<Json>& value) {
  if (!isConnected()) {
    // Offline the value is only stored, with no listener told; the next handshake carries the
    // stored set to the relay.
    properties_.put(key, value);
    return;
  }
  ZephlinkPropertyChangeMessage change;
  change.addUpdate(*this, key, properties_.get(key), value);
  change.processUpdates(self());
}

// Sorts by type. The client's own protocol messages end in the early returns, so listeners and
// remote sessions see only what remains. Of the responses, only the one to "subscribe" is used.
void ZephlinkClient::handleWebSocketEvent(const ZephlinkMessage& message) {
  if (message.isType("connectionId")) {
    takeHandshakeReply(message);
    return;
  }
  if (message.isType("response")) {
    if (message.getResponse() == "subscribe") {
      const Json* properties = message.findMeta("channelProperties");
      auto named = message.getChannel();
      auto channel = named ? ZephlinkChannel::findChannel(*named) : nullptr;
      if (channel && properties && properties->is_object()) channel->mergeProperties(*properties);
    }
    return;
  }
  if (message.isType("propertyChange")) {
    ZephlinkPropertyChangeMessage change(message);
    dropUpdatesOfUnknownChannels(change);
    change.processUpdates(self());
    return;
  }
  if (message.isType("request") || message.isType("pong")) return;
  if (message.isType("ping")) {
    answerPing(message);
    return;
  }
  // No return here: a blob also goes on to the listeners or the remote session.
  if (message.isType("blob")) BLOBManager::handleBlobData(self(), message);
  // A message takes one of two ways. With a "srcId" and no listener on this client it goes to the
  // remote sessions; with one listener or more, or without a "srcId", it goes to the listeners and
  // no remote session is created for it.
  if (!message.getSourceId() || messageListenerCount() > 0)
    notifyMessageListeners(message);
  else
    ZephlinkRemoteSession::handleRoutedMessage(self(), message);
}

void ZephlinkClient::takeHandshakeReply(const ZephlinkMessage& reply) {
  auto assigned = metaString(reply, "connectionId");
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mutex_);
    previous = connectionId_;
    // An answer without a usable id leaves the one held, so later messages still carry it.
    if (assigned) connectionId_ = assigned;
    remoteIP_ = metaString(reply, "remoteIP");
  }
  // Listed under the old id, the channel would keep this client twice after the new join.
  if (defaultChannel_ && previous && assigned && previous != assigned) defaultChannel_->removeMember(self());
  const Json* properties = reply.findMeta("properties");
  if (properties && properties->is_object())
    properties_.replace(SharedJsonObject::fitted(*properties, PropertyLimits::kSession));
  const Json* channelProperties = reply.findMeta("channelProperties");
  if (defaultChannel_ && channelProperties && channelProperties->is_object())
    defaultChannel_->mergeProperties(*channelProperties);
  // Asked after the new id is stored, so that send puts that id in the request.
  if (collector_) {
    ZephlinkMessage request;
    request.setRequest(std::string("becomeCollector"));
    send(std::move(request));
  }
  // Joining comes last, so the channel gets a client whose id and properties are already the new
  // ones.
  if (defaultChannel_) defaultChannel_->addMember(self());
}

void ZephlinkClient::answerPing(const ZephlinkMessage& ping) {
  ZephlinkMessage pong;
  pong.setType(std::string("pong"));
  // Echoes the sender's own clock, from which it can work out the round trip; a missing or
  // non-numeric timestamp gives 0.
  pong.setMetaField("pingTimestamp", wholeNumber(ping.findMeta("timestamp")));
  pong.setMetaField("pongTimestamp", brelvox::currentTimeMillis());
  send(std::move(pong));
}

void ZephlinkClient::sendHandshake() {
  ZephlinkMessage handshake;
  handshake.setType(std::string("connectionId"));
  // Before any id was assigned the field is left out; later the last assigned one goes along. The
  // reply comes back as type "connectionId" and ends in takeHandshakeReply.
  if (auto id = getConnectionId()) handshake.setMetaField("connectionId", *id);
  handshake.setMetaField("collector", collector_.load());
  if (defaultChannel_) handshake.setMetaField("channel", defaultChannel_->getName());
  handshake.setMetaField("properties", Json(*properties_.snapshot()));
  send(std::move(handshake));
}

}  // namespace zephlink
