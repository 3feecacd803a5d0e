#include "zephlink/server/ZephlinkServerWebsocket.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QHostAddress>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/PropertyLimits.h"
#include "zephlink/server/ConnectionIdClaims.h"
#include "zephlink/server/CookieHeader.h"
#include "zephlink/ZephlinkPropertyChangeMessage.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

std::optional<std::string> metaString(const ZephlinkMessage& message, const char* key) {
  const Json* value = message.findMeta(key);
  if (!value) return std::nullopt;
  return json::readString(*value);
}

}  // namespace

bool ZephlinkServerWebsocket::believesForwardedAddress(const std::optional<std::string>& peer) {
  if (!peer) return false;
  QHostAddress address(QString::fromStdString(*peer));
  if (address.isNull()) return false;
  bool mapped = false;
  QHostAddress v4(address.toIPv4Address(&mapped));
  return address.isLoopback() || (mapped && v4.isLoopback());
}

ZephlinkServerWebsocket::ZephlinkServerWebsocket() = default;

// ---- callbacks ----

void ZephlinkServerWebsocket::onConnect(const brelvox::WebSocketSessionPtr& session) {
  if (!session) return;
  rx_ = 0;
  tx_ = 0;
  pingSentAt_ = 0;
  connectedAt_ = brelvox::currentTimeMillis();
  connected_ = true;
  collector_ = false;
  const auto& upgrade = session->upgradeRequest();
  {
    std::lock_guard lock(mutex_);
    socketPath_ = upgrade.path;
    remoteIP_ = upgrade.peerAddress;
  }
  processHeaders(upgrade.headerMap());
  processParameters(upgrade.parameterMap());

  auto tokens = ZephlinkServer::pathTokens(upgrade.path);
  std::string refusal;
  for (size_t i = 0; i < tokens.size(); ++i) {
    bool further = i + 1 < tokens.size();
    if (tokens[i] == "channel" && further) {
      auto channel = ZephlinkChannel::getChannelFor(caller(), tokens[++i], refusal);
      std::lock_guard lock(mutex_);
      defaultChannel_ = channel;
    } else if (tokens[i] == "id" && further) {
      std::lock_guard lock(mutex_);
      connectionId_ = tokens[++i];
    } else if (tokens[i] == "collector") {
      collector_ = true;
    }
  }
  {
    std::lock_guard lock(mutex_);
    websocketSession_ = session;
  }
  if (!refusal.empty()) sendError(ZephlinkMessage(), refusal);
  if (getDefaultChannel()) finishHandshake();
}

std::string ZephlinkServerWebsocket::caller() const { return getRemoteIP().value_or(""); }

bool ZephlinkServerWebsocket::isMemberOf(const std::string& channel) const {
  auto found = ZephlinkChannel::findChannel(channel);
  return found && found->hasMember(this);
}

std::string ZephlinkServerWebsocket::channelCapText() {
  return "a connection joins at most " + std::to_string(kMaxChannelsPerSession) + " channels";
}

void ZephlinkServerWebsocket::onText(const brelvox::WebSocketSessionPtr&, const std::string& text) {
  // Anything else is not a message; the library's log line for it is written nowhere here.
  if (text.empty() || text.front() != '{' || text.back() != '}') return;
  try {
    ZephlinkMessage message(text);
    if (message.optMetaField("squeak")) brelvox::log::err("SQUEAK! " + message.toString());
    ++rx_;
    if (message.isType("connectionId")) handshakeArrived_ = true;
    speakForThisConnection(message);
    if (message.isType("propertyChange")) {
      keepOwnUpdates(message);
      ZephlinkPropertyChangeMessage(message).processUpdates(self());
    }
    else if (message.isType("connectionId"))
      takeHandshake(message);
    else if (message.isType("request"))
      handleRequest(message);
    else if (message.isType("ping"))
      answerPing(message);
    else if (message.isType("pong"))
      takePong(message);
    else
      handleMessage(message);
  } catch (const std::exception& e) {
    ZephlinkServer::logError(getConnectionId().value_or("null") + " - " + text, e);
  }
}

void ZephlinkServerWebsocket::onClose(int, const std::string&) {
  connected_ = false;
  cleanUp();
}

void ZephlinkServerWebsocket::onError(const std::string&) {
  connected_ = false;
  cleanUp();
}

// ---- handshake ----

void ZephlinkServerWebsocket::takeHandshake(const ZephlinkMessage& handshake) {
  const Json* offeredValue = handshake.findMeta("connectionId");
  auto offered = offeredValue && offeredValue->is_string() ? std::optional(offeredValue->get<std::string>()) : std::nullopt;
  const std::string name = metaString(handshake, "channel").value_or("*");
  auto previous = getConnectionId();
  // Under the same id the session keeps its channels, so the new one counts as a subscription would.
  if (previous && offered == previous && !isMemberOf(name) &&
      ZephlinkChannel::channelsWithMember(this).size() >= kMaxChannelsPerSession) {
    sendError(handshake, channelCapText());
    return;
  }
  std::string refusal;
  auto channel = ZephlinkChannel::getChannelFor(caller(), name, refusal);
  if (!channel) {
    // Refused, the connection is again one that has not said where it belongs.
    if (!getDefaultChannel()) handshakeArrived_ = false;
    sendError(handshake, refusal);
    return;
  }
  // Known under another id: leave first, so no channel lists this session twice.
  if (previous && offered != previous) {
    BLOBManager::dropUploadsOf(this);
    dropCollector();
    ZephlinkChannel::removeFromAllChannels(self());
    ConnectionIdClaims::release(*previous, this);
  }
  {
    std::lock_guard lock(mutex_);
    connectionId_ = offered;
    defaultChannel_ = channel;
  }
  if (handshake.hasMetaField("properties")) {
    const Json* properties = handshake.findMeta("properties");
    if (properties && properties->is_object()) mergeProperties(*properties);
  }
  const Json* collector = handshake.findMeta("collector");
  collector_ = collector && json::readBool(*collector).value_or(false);
  finishHandshake();
}

void ZephlinkServerWebsocket::finishHandshake() {
  auto offered = getConnectionId();
  // An id held by another live connection is not handed over: that would silence its holder.
  std::string id = offered && ConnectionIdClaims::claim(*offered, self()) ? *offered : claimFreshId();
  {
    std::lock_guard lock(mutex_);
    connectionId_ = id;
  }
  auto channel = getDefaultChannel();
  if (!channel) return;
  ZephlinkMessage reply;
  reply.setType(std::string("connectionId"));
  reply.setChannel(channel.get());
  reply.setMetaField("connectionId", id);
  if (auto ip = getRemoteIP()) reply.setMetaField("remoteIP", *ip);
  reply.setMetaField("properties", Json(*getProperties()));
  reply.setMetaField("channelProperties", Json(*channel->getProperties()));
  // Made before the channel's lock is taken; only queueing it happens under it.
  std::string answerText;
  try {
    answerText = outgoingText(std::move(reply));
  } catch (const std::exception& e) {
    ZephlinkServer::logError("NADA", e);
  }
  bool answered = answerText.empty();
  auto answer = [&] {
    if (!std::exchange(answered, true)) sendText(std::move(answerText));
  };
  joinDefaultChannel(channel, answer);
  // Already a member (a handshake again under the same id), or the channel did not take it.
  answer();
}

std::string ZephlinkServerWebsocket::claimFreshId() {
  for (;;) {
    std::string id = ZephlinkServer::generateBigAlphaKey();
    if (ConnectionIdClaims::claim(id, self())) return id;
  }
}

void ZephlinkServerWebsocket::joinDefaultChannel(const ZephlinkChannelPtr& channel,
                                                 const std::function<void()>& beforeListed) {
  auto id = getConnectionId();
  auto held = channel->findMemberById(*id);
  if (held && held.get() != this) {
    // A returning client whose earlier connection is gone but still listed: this connection takes
    // its place and learns who is there now.
    channel->replaceMember(*id, held, self(), beforeListed);
    if (channel->getCollector() == held) channel->setCollector(nullptr);
    if (collector_) collector_ = channel->claimCollector(self());
    channel->transmitMembers(self());
    return;
  }
  if (!channel->hasMember(this)) channel->addMember(self(), beforeListed);
  if (collector_) collector_ = channel->claimCollector(self());
}

void ZephlinkServerWebsocket::keepOwnUpdates(ZephlinkMessage& message) const {
  Json& meta = message.getZephlinkMeta();
  auto updates = meta.find("updates");
  if (updates == meta.end() || !updates->is_array()) return;
  auto own = getConnectionId();
  auto mayChange = [&](const Json& update) {
    if (!update.is_object()) return false;
    std::string type = json::getString(update, "type", "");
    std::optional<std::string> id = json::getString(update, "id", "");
    if (type == "channel") {
      auto channel = ZephlinkChannel::findChannel(*id);
      return channel && channel->hasMember(this);
    }
    return type == "session" && (id == own || ZephlinkRemoteSession::isChild(this, id));
  };
  // Properties of channels it has not joined, or of other members, are not a member's to change.
  Json kept = Json::array();
  for (const auto& update : *updates)
    if (mayChange(update)) kept.push_back(update);
  *updates = std::move(kept);
}

void ZephlinkServerWebsocket::speakForThisConnection(ZephlinkMessage& message) const {
  auto own = getConnectionId();
  auto source = message.getSourceId();
  if (source && (source == own || ZephlinkRemoteSession::isChild(this, source))) return;
  // Replaced rather than dropped: a peer that sends a stale id still gets its message through, under
  // the name the relay knows it by.
  message.setSourceId(own);
}

// ---- session ----

std::optional<std::string> ZephlinkServerWebsocket::getConnectionId() const {
  std::lock_guard lock(mutex_);
  return connectionId_;
}

std::shared_ptr<ZephlinkChannel> ZephlinkServerWebsocket::getDefaultChannel() const {
  std::lock_guard lock(mutex_);
  return defaultChannel_;
}

std::optional<std::string> ZephlinkServerWebsocket::getRemoteIP() const {
  std::lock_guard lock(mutex_);
  return remoteIP_;
}

brelvox::WebSocketSessionPtr ZephlinkServerWebsocket::getWebsocketSession() const {
  std::lock_guard lock(mutex_);
  return websocketSession_;
}

std::string ZephlinkServerWebsocket::getSocketPath() const {
  std::lock_guard lock(mutex_);
  return socketPath_;
}

Json ZephlinkServerWebsocket::getHeaders() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

Json ZephlinkServerWebsocket::getCookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

bool ZephlinkServerWebsocket::containsConnectionId(const std::optional<std::string>& id) const {
  if (ZephlinkRemoteSession::isInitialized() && ZephlinkRemoteSession::isChild(this, id)) return true;
  return id && id == getConnectionId();
}

PropertiesSnapshot ZephlinkServerWebsocket::getProperties() {
  auto ip = getRemoteIP();
  properties_.putAll({{"_remoteIP", ip ? std::optional<Json>(Json(*ip)) : std::nullopt},
                      {"_class", Json("ZephlinkServerWebsocket")},
                      {"_listeners", Json(messageListenerCount())},
                      {"_connected", Json(connected_.load())}});
  return properties_.snapshot();
}

void ZephlinkServerWebsocket::send(ZephlinkMessage message) {
  try {
    sendText(outgoingText(std::move(message)));
  } catch (const std::exception& e) {
    ZephlinkServer::logError("NADA", e);
  }
}

void ZephlinkServerWebsocket::sendPrepared(const ZephlinkMessage& message,
                                           const std::shared_ptr<const std::string>& text) {
  if (!text || !message.getSourceId() || text->size() > brelvox::WebSocketServerSession::kMaxQueuedBytes) {
    send(message);
    return;
  }
  sendText(text);
}

std::string ZephlinkServerWebsocket::outgoingText(ZephlinkMessage message) const {
  message.setSourceIdIfNull(getConnectionId());
  std::string text = message.toString();
  if (text.size() <= brelvox::WebSocketServerSession::kMaxQueuedBytes) return text;
  // Too large to ever go out: the peer hears that, and of what, instead of nothing.
  ZephlinkMessage error;
  error.setType(std::string("error"));
  error.setChannel(message.getChannel());
  error["text"] = "a message of " + std::to_string(text.size()) + " bytes is more than this connection takes";
  return error.toString();
}

void ZephlinkServerWebsocket::sendText(std::string text) {
  sendText(std::make_shared<const std::string>(std::move(text)));
}

void ZephlinkServerWebsocket::sendText(const std::shared_ptr<const std::string>& text) {
  auto session = getWebsocketSession();
  if (!session) return;
  if (!session->send(text)) {
    ZephlinkServer::logError("NADA", std::runtime_error("the websocket did not take the message"));
    return;
  }
  ++tx_;
}

Json ZephlinkServerWebsocket::toJSONObject() {
  Json status = Json::object();
  auto id = getConnectionId();
  status["connectionId"] = id ? Json(*id) : Json();
  auto channel = getDefaultChannel();
  status["defaultChannel"] = channel ? Json(channel->getName()) : Json();
  status["socketPath"] = getSocketPath();
  Json channels = Json::array();
  for (const auto& c : ZephlinkChannel::channelsWithMember(this)) channels.push_back(c->getName());
  status["channels"] = std::move(channels);
  if (rx_ >= 1) status["rx"] = rx_.load();
  if (tx_ >= 1) status["tx"] = tx_.load();
  return status;
}

void ZephlinkServerWebsocket::processHeaders(const ValueMap& headers) {
  std::lock_guard lock(mutex_);
  for (const auto& [name, values] : headers) {
    if (values.size() != 1) {
      headers_[name] = Json(values);
      continue;
    }
    const std::string& value = values.front();
    headers_[name] = value;
    // Only a proxy on this machine may say whom it forwards; anyone else could name any address.
    // Header names are not case-sensitive (a proxy may well send x-real-ip).
    if (brelvox::text::equalsIgnoreCase(name, "X-Real-IP") && believesForwardedAddress(remoteIP_)) remoteIP_ = value;
    if (brelvox::text::equalsIgnoreCase(name, "Cookie"))
      for (auto& [cookie, text] : CookieHeader::parse(value)) cookies_[cookie] = std::move(text);
  }
}

void ZephlinkServerWebsocket::processParameters(const ValueMap& parameters) {
  std::vector<std::pair<std::string, std::optional<Json>>> single;
  for (const auto& [name, values] : parameters) {
    if (single.size() == PropertyLimits::kMaxEntries) break;
    if (values.size() == 1) single.emplace_back(name, Json(values.front()));
  }
  properties_.putAll(single);
}

void ZephlinkServerWebsocket::mergeProperties(const std::optional<Json>& object) {
  if (!object || !object->is_object()) return;
  std::optional<std::string> firstRefused;
  size_t refused = 0;
  for (auto it = object->begin(); it != object->end(); ++it) {
    auto old = properties_.get(it.key());
    try {
      firePropertyChange(it.key(), old, *it);
    } catch (const PropertyRefused& e) {
      if (!refused++) firstRefused = e.what();
    }
  }
  // One answer for all, as for a property change.
  if (firstRefused) {
    ZephlinkMessage error;
    error.setType(std::string("error"));
    error["text"] = refusalSummary(*firstRefused, refused);
    send(std::move(error));
  }
}

void ZephlinkServerWebsocket::addChannel(const std::optional<std::string>& name) {
  if (!name) return;
  auto channel = ZephlinkChannel::getChannel(*name);
  if (!channel->hasMember(this)) channel->addMember(self());
}

void ZephlinkServerWebsocket::removeChannel(const std::optional<std::string>& name) {
  if (!name) return;
  auto channel = ZephlinkChannel::findChannel(*name);
  if (channel && channel->hasMember(this)) channel->removeMember(self());
}

bool ZephlinkServerWebsocket::becomeCollector() {
  auto channel = getDefaultChannel();
  if (!channel) return false;
  collector_ = channel->claimCollector(self());
  return collector_;
}

bool ZephlinkServerWebsocket::dropCollector() {
  collector_ = false;
  if (auto channel = getDefaultChannel(); channel && channel->getCollector().get() == this) channel->setCollector(nullptr);
  return false;
}

void ZephlinkServerWebsocket::cleanUp() {
  BLOBManager::dropUploadsOf(this);
  ZephlinkChannel::removeFromAllChannels(self(), !leavesQuietly_);
  releaseStoredProperties();
  if (auto id = getConnectionId()) ConnectionIdClaims::release(*id, this);
}

// ---- messages ----

void ZephlinkServerWebsocket::handleMessage(ZephlinkMessage& message) {
  if (!message.getChannel())
    if (auto channel = getDefaultChannel()) message.setChannel(channel.get());
  auto name = message.getChannel();
  auto channel = name ? ZephlinkChannel::findChannel(*name) : nullptr;
  // Only into channels this connection has joined: naming a channel is no way into it.
  if (!channel || !channel->hasMember(this)) {
    sendError(message, "not a member of the channel \"" + name.value_or("") + "\"");
    return;
  }
  channel->onMessage(self(), message);
  notifyMessageListeners(message);
  if (message.optMetaField("echo"))
    if (auto session = getWebsocketSession()) {
      message.removeMetaField("echo");
      session->send(message.toString());
    }
}

void ZephlinkServerWebsocket::ping() {
  int64_t now = brelvox::currentTimeMillis();
  int64_t sent = pingSentAt_;
  if (sent >= 1 && now - sent <= kPingGiveUpMs) return;
  pingSentAt_ = now;
  ZephlinkMessage ping;
  ping.setType(std::string("ping"));
  ping.setMetaField("timestamp", now);
  send(std::move(ping));
}

void ZephlinkServerWebsocket::answerPing(const ZephlinkMessage& ping) {
  const Json* timestamp = ping.findMeta("timestamp");
  ZephlinkMessage pong;
  pong.setType(std::string("pong"));
  pong.setMetaField("pingTimestamp", timestamp && timestamp->is_number_integer() ? timestamp->get<int64_t>() : int64_t{0});
  pong.setMetaField("pongTimestamp", brelvox::currentTimeMillis());
  send(std::move(pong));
}

void ZephlinkServerWebsocket::takePong(const ZephlinkMessage& pong) {
  int64_t sent = pingSentAt_.exchange(0);
  const Json* echoed = pong.findMeta("pingTimestamp");
  int64_t started = echoed && echoed->is_number_integer() ? echoed->get<int64_t>() : sent;
  // The round trip is what the channel's ping average reads.
  if (started > 0) putProperty("_ping", brelvox::currentTimeMillis() - started);
}

}  // namespace zephlink
