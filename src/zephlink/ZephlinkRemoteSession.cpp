/*
 * Keeps the members announced behind another session's connection in a process-wide map by
 * connection id, with a count per parent. A message from the parent enters at handleRoutedMessage,
 * which finds or creates the session and passes it to handleMessage; that records what the member
 * said and updates channel and listeners. Outgoing messages leave through the parent, marked with
 * this id as target. A thread that needs both registry locks takes routing before the map's mutex.
 */
#include "zephlink/ZephlinkRemoteSession.h"

#include <map>

#include "zephlink/PropertyLimits.h"
#include "zephlink/ZephlinkChannel.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

// The routing lock is recursive, so handling one message may route another on the same thread. The
// plain mutex must be let go before calling another function that takes it. Each session in the
// map holds its parent, so an address counted in perParent cannot be reused meanwhile.
struct Registry {
  std::recursive_mutex routing;
  std::mutex mutex;
  bool initialized = false;
  std::map<std::string, std::shared_ptr<ZephlinkRemoteSession>> sessions;
  std::map<const ZephlinkSession*, size_t> perParent;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Climbs from parent to parent. A chain that has not reached a direct connection after 17 steps
// (depth 0 to 16) gives null. The result is a plain pointer, valid only while the caller keeps
// session alive.
const ZephlinkSession* rootConnectionOf(const ZephlinkSession* session) {
  for (int depth = 0; session && !session->isRootConnection(); ++depth) {
    auto remote = dynamic_cast<const ZephlinkRemoteSession*>(session);
    if (!remote || depth > 16) return nullptr;
    session = remote->getParent().get();
  }
  return session;
}

// parent_ is declared before defaultChannel_ and so is set first; the channel must be read from
// parent_, as the parameter has been moved from by then.
ZephlinkRemoteSession::ZephlinkRemoteSession(ZephlinkSessionPtr parent, std::string connectionId)
    : connectionId_(std::move(connectionId)),
      parent_(std::move(parent)),
      defaultChannel_(parent_ ? parent_->getDefaultChannel() : nullptr),
      lastActivity_(ZephlinkChannel::now()) {}

void ZephlinkRemoteSession::init() {
  std::lock_guard lock(registry().mutex);
  registry().initialized = true;
}

bool ZephlinkRemoteSession::isInitialized() {
  std::lock_guard lock(registry().mutex);
  return registry().initialized;
}

std::shared_ptr<ZephlinkRemoteSession> ZephlinkRemoteSession::handleRoutedMessage(const ZephlinkSessionPtr& parent,
                                                                                  const ZephlinkMessage& message) {
  auto& r = registry();
  std::lock_guard routing(r.routing);
  init();
  auto id = message.getSourceId();
  if (!id) return nullptr;
  std::shared_ptr<ZephlinkRemoteSession> session = findRemoteSession(*id);
  if (!session) {
    if (!message.isType("ConnectionStatus") || !message.optMetaField("connected") || id->size() > kMaxIdBytes)
      return nullptr;
    // findRemoteSession let go of this mutex after the lookup, yet no second session of the id can
    // have been added since: the routing lock still keeps other routed messages out.
    std::lock_guard lock(r.mutex);
    // A peer that announces members without end must not grow this process without end.
    size_t& held = r.perParent[parent.get()];
    if (held >= kMaxPerParent) return nullptr;
    ++held;
    session = std::make_shared<ZephlinkRemoteSession>(parent, *id);
    r.sessions[*id] = session;
  }
  // The map's mutex is free again here, so what the message leads to may look up or remove
  // sessions.
  session->handleMessage(message);
  return session;
}

std::shared_ptr<ZephlinkRemoteSession> ZephlinkRemoteSession::findRemoteSession(const std::string& connectionId) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(connectionId);
  return it == r.sessions.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ZephlinkRemoteSession>> ZephlinkRemoteSession::children(const ZephlinkSession* parent) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<ZephlinkRemoteSession>> out;
  for (const auto& [id, session] : r.sessions)
    if (session->hasParent(parent)) out.push_back(session);
  return out;
}

size_t ZephlinkRemoteSession::childCount(const ZephlinkSession* parent) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.perParent.find(parent);
  return it == r.perParent.end() ? 0 : it->second;
}

bool ZephlinkRemoteSession::isChild(const ZephlinkSession* parent, const std::optional<std::string>& connectionId) {
  if (!connectionId) return false;
  auto session = findRemoteSession(*connectionId);
  return session && session->hasParent(parent);
}

void ZephlinkRemoteSession::handleMessage(const ZephlinkMessage& message) {
  if (message.getSourceId() != connectionId_) return;
  ++rx_;
  lastActivity_ = ZephlinkChannel::now();
  // Only channels this process has: the peer behind the parent must not make channels here at will.
  auto named = message.getChannel();
  auto channel = named ? ZephlinkChannel::findChannel(*named) : nullptr;
  if (message.isType("ConnectionStatus")) {
    bool connected = message.optMetaField("connected");
    const Json* properties = message.findMeta("properties");
    // An announcement replaces the whole set instead of merging into it, so a key the member no
    // longer sends is gone.
    if (properties && properties->is_object())
      properties_.replace(SharedJsonObject::fitted(*properties, PropertyLimits::kSession));
    {
      std::lock_guard lock(mutex_);
      remoteIP_ = message.findMeta("remoteIP") ? json::readString(*message.findMeta("remoteIP")) : std::nullopt;
      if (!remoteIP_ || remoteIP_->size() > kMaxAddressBytes) remoteIP_ = "?.?.?.?";
      // A default channel taken from the parent or an earlier announcement stays; a later
      // announcement does not change it.
      if (!defaultChannel_) defaultChannel_ = channel;
    }
    if (!channel) return;
    if (connected)
      channel->addMember(self());
    else
      channel->removeMember(self());
    return;
  }
  // Only counted here: ZephlinkClient applies property changes itself and does not route them.
  if (message.isType("propertyChange")) return;
  ZephlinkMessage routed(message);
  if (channel) channel->onMessage(self(), routed);
  notifyMessageListeners(routed);
}

void ZephlinkRemoteSession::maybeDestroy() {
  if (!ZephlinkChannel::channelsWithMember(this).empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(connectionId_);
  // Only this object: a later session of the same id must stay registered.
  if (it == r.sessions.end() || it->second.get() != this) return;
  // The caller must hold its own pointer to this session: the map's may be the last other one, and
  // parent_ is still read below.
  r.sessions.erase(it);
  if (auto held = r.perParent.find(parent_.get()); held != r.perParent.end() && --held->second == 0)
    r.perParent.erase(held);
}

int64_t ZephlinkRemoteSession::getIdle() const { return ZephlinkChannel::now() - lastActivity_; }

bool ZephlinkRemoteSession::containsConnectionId(const std::optional<std::string>& id) const {
  return id && *id == connectionId_;
}

std::shared_ptr<ZephlinkChannel> ZephlinkRemoteSession::getDefaultChannel() const {
  std::lock_guard lock(mutex_);
  return defaultChannel_;
}

std::optional<std::string> ZephlinkRemoteSession::getRemoteIP() const {
  std::lock_guard lock(mutex_);
  return remoteIP_;
}

// The computed keys are written over whatever the member announced under the same names, without
// telling listeners.
PropertiesSnapshot ZephlinkRemoteSession::getProperties() {
  std::vector<std::pair<std::string, std::optional<Json>>> computed;
  if (auto ip = getRemoteIP()) computed.emplace_back("_remoteIP", Json(*ip));
  computed.emplace_back("_parentConnected", Json(parent_ && parent_->isConnected()));
  auto parentId = parent_ ? parent_->getConnectionId() : std::nullopt;
  computed.emplace_back("_parentConnectionId", parentId ? std::optional<Json>(Json(*parentId)) : std::nullopt);
  computed.emplace_back("_class", Json("ZephlinkRemoteSession"));
  computed.emplace_back("_listeners", Json(messageListenerCount()));
  properties_.putAll(computed);
  return properties_.snapshot();
}

// An open parent is not enough: a member that has left every channel counts as disconnected.
bool ZephlinkRemoteSession::isConnected() const {
  return parent_ && parent_->isConnected() && !ZephlinkChannel::channelsWithMember(this).empty();
}

void ZephlinkRemoteSession::send(ZephlinkMessage message) {
  message.setTargetId(connectionId_);
  // Set before the parent's send, which may fill an empty channel with the parent's own default,
  // as ZephlinkClient does.
  if (auto channel = getDefaultChannel()) message.setChannelIfNull(channel->getName());
  if (parent_) parent_->send(std::move(message));
  ++tx_;
}

Json ZephlinkRemoteSession::toJSONObject() {
  Json status = Json::object();
  status["connectionId"] = connectionId_;
  if (auto channel = getDefaultChannel()) status["defaultChannel"] = channel->getName();
  Json channels = Json::array();
  for (const auto& channel : ZephlinkChannel::channelsWithMember(this)) channels.push_back(channel->getName());
  status["channels"] = std::move(channels);
  status["properties"] = *getProperties();
  status["idle"] = getIdle();
  if (rx_ > 0) status["rx"] = rx_.load();
  if (tx_ > 0) status["tx"] = tx_.load();
  return status;
}

}  // namespace zephlink
