#include "zephlink/ZephlinkMessage.h"

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/Clock.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkSession.h"
#include "zephlink/util/JSONTools.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

// Static, so that meta can return a reference that outlives the call for a message without
// metadata.
const Json& emptyObject() {
  static const Json empty = Json::object();
  return empty;
}

Json parseObject(const std::string& text) {
  Json parsed = brelvox::json::parseOrThrow(text);
  if (!parsed.is_object()) throw std::invalid_argument("A message must be a JSON object: " + text);
  return parsed;
}

}  // namespace

// The sleep must stay inside the lock: outside it, two threads could wake in the same millisecond,
// take the same seed and draw the same ten letters. Keys are kept apart only among callers that
// share one mutex.
std::string generateLetterKey(std::mutex& lock) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::lock_guard guard(lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::mt19937_64 random(static_cast<uint64_t>(brelvox::currentTimeMillis()));
  // Both bounds are inclusive, so 0 to 51 covers the 52 letters and never reaches the terminating
  // zero at index 52.
  std::uniform_int_distribution<int> pick(0, 51);
  std::string key(10, 'a');
  for (auto& c : key) c = kLetters[pick(random)];
  return key;
}

// One mutex serves all messages of the process, so creating messages with new ids on several
// threads is serialized at a millisecond or more each.
std::string ZephlinkMessage::generateMessageId() {
  static std::mutex lock;
  return generateLetterKey(lock);
}

ZephlinkMessage::ZephlinkMessage() {
  std::string id = generateMessageId();
  object_ = Json::object();
  object_[kMetaKey] = Json{{"msgId", std::move(id)}};
}

// The getZephlinkMeta call both validates and fills in: {"a":1} gains "__zephlink" with a fresh
// id, while an id already in the text is kept.
ZephlinkMessage::ZephlinkMessage(const std::string& text) : object_(parseObject(text)) { getZephlinkMeta(); }

ZephlinkMessage::ZephlinkMessage(const Json& object) : object_(object) {
  if (!object_.is_object()) throw std::invalid_argument("A message must be a JSON object: " + object_.dump());
  getZephlinkMeta();
}

// Invalid UTF-8 in a string is written as the replacement character; the default error handler
// would throw instead. Valid characters beyond ASCII are written unescaped.
std::string ZephlinkMessage::toString() const { return object_.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Metadata that exists without a "msgId" gets one here too. A "__zephlink" of JSON null counts as
// present, so it throws and is not replaced.
Json& ZephlinkMessage::getZephlinkMeta() {
  auto it = object_.find(kMetaKey);
  if (it == object_.end()) {
    std::string id = generateMessageId();
    return object_[kMetaKey] = Json{{"msgId", std::move(id)}};
  }
  if (!it->is_object()) throw std::invalid_argument("\"__zephlink\" is not a JSON object");
  if (!it->contains("msgId")) (*it)["msgId"] = generateMessageId();
  return *it;
}

const Json& ZephlinkMessage::meta() const {
  auto it = object_.find(kMetaKey);
  if (it == object_.end()) return emptyObject();
  if (!it->is_object()) throw std::invalid_argument("\"__zephlink\" is not a JSON object");
  return *it;
}

const Json* ZephlinkMessage::findMeta(const std::string& key) const { return json::find(meta(), key); }

std::optional<std::string> ZephlinkMessage::metaText(const char* key) const {
  const Json* v = json::find(meta(), key);
  if (!v) return std::nullopt;
  return json::readString(*v);
}

bool ZephlinkMessage::isType(const std::string& type) const {
  auto t = getType();
  return t && *t == type;
}

// A message may be logged unless its "log" field turns that off, hence the default of true;
// optMetaField reads a missing flag as false.
bool ZephlinkMessage::canBeLogged() const { return json::getBool(meta(), "log", true); }

bool ZephlinkMessage::optMetaField(const std::string& key) const { return json::getBool(meta(), key, false); }

// Looks at the key alone, so a field holding JSON null counts here although findMeta reports it as
// absent.
bool ZephlinkMessage::hasMetaField(const std::string& key) const { return meta().contains(key); }

void ZephlinkMessage::setOrRemove(const std::string& key, const std::optional<std::string>& value) {
  Json& m = getZephlinkMeta();
  if (value)
    m[key] = *value;
  else
    m.erase(key);
}

void ZephlinkMessage::setChannel(const std::optional<std::string>& name) { setOrRemove("channel", name); }

void ZephlinkMessage::setChannel(const ZephlinkChannel* channel) {
  setOrRemove("channel", channel ? std::optional<std::string>(channel->getName()) : std::nullopt);
}

void ZephlinkMessage::setSourceId(const std::optional<std::string>& id) { setOrRemove("srcId", id); }

void ZephlinkMessage::setTargetId(const std::optional<std::string>& id) { setOrRemove("dstId", id); }

void ZephlinkMessage::setType(const std::optional<std::string>& type) { setOrRemove("type", type); }

// The presence of the key decides, not its value: a "channel" of JSON null is left alone. The
// metadata is created even when name is nullopt.
void ZephlinkMessage::setChannelIfNull(const std::optional<std::string>& name) {
  Json& m = getZephlinkMeta();
  if (name && !m.contains("channel")) m["channel"] = *name;
}

void ZephlinkMessage::setSourceIdIfNull(const std::optional<std::string>& id) {
  Json& m = getZephlinkMeta();
  if (id && !m.contains("srcId")) m["srcId"] = *id;
}

// A null session leaves "srcId" as it was, while a session without a connection id erases it.
void ZephlinkMessage::setSource(const ZephlinkSession* session) {
  if (session) setSourceId(session->getConnectionId());
}

void ZephlinkMessage::setRequest(const std::optional<std::string>& name) {
  setType("request");
  setOrRemove("request", name);
}

// The response travels in the request's channel and its "ref" holds the request's "msgId", which
// lets the requester match the two. If the request names no channel, a channel set earlier on this
// message is erased.
void ZephlinkMessage::setResponse(const std::optional<std::string>& name, const ZephlinkMessage& request) {
  setType("response");
  setOrRemove("response", name);
  setChannel(request.getChannel());
  setRef(request);
}

void ZephlinkMessage::setRef(const ZephlinkMessage& other) { setOrRemove("ref", other.getMsgId()); }

void ZephlinkMessage::setMetaField(const std::string& key, bool value) { getZephlinkMeta()[key] = value; }

void ZephlinkMessage::setMetaField(const std::string& key, int32_t value) { getZephlinkMeta()[key] = value; }

void ZephlinkMessage::setMetaField(const std::string& key, int64_t value) { getZephlinkMeta()[key] = value; }

// JSON has no notation for NaN or infinity, and the library would silently write null for them, so
// such a number is refused before it is stored.
void ZephlinkMessage::setMetaField(const std::string& key, const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw std::invalid_argument("JSON does not allow non-finite numbers");
  getZephlinkMeta()[key] = value;
}

// Only nullopt removes the key; an optional that holds JSON null stores that null.
void ZephlinkMessage::setMetaField(const std::string& key, const std::optional<Json>& value) {
  if (value)
    setMetaField(key, *value);
  else
    removeMetaField(key);
}

void ZephlinkMessage::removeMetaField(const std::string& key) { getZephlinkMeta().erase(key); }

// The first call for a key creates the array: appending 1 and then 2 gives [1] and then [1,2]. If
// the key already holds something other than an array, that value stays and the new one is
// dropped.
void ZephlinkMessage::appendMetaArray(const std::string& key, const Json& value) {
  Json& m = getZephlinkMeta();
  auto it = m.find(key);
  if (it == m.end())
    m[key] = Json::array({value});
  else if (it->is_array())
    it->push_back(value);
}

// The merge is shallow: each incoming key replaces the whole value stored under it, nested objects
// included. An incoming "msgId" therefore replaces this message's id.
void ZephlinkMessage::mergeZephlinkMeta(const Json& object) {
  if (!object.is_object()) return;
  Json& m = getZephlinkMeta();
  for (auto it = object.begin(); it != object.end(); ++it) m[it.key()] = *it;
}

std::shared_ptr<ZephlinkChannel> ZephlinkMessage::getZephlinkChannel() const {
  auto name = getChannel();
  if (!name) return nullptr;
  return ZephlinkChannel::getChannel(*name);
}

// The copy keeps the "msgId", so copies made for several sessions all carry the same id.
ZephlinkMessage ZephlinkMessage::forTarget(const ZephlinkSession& session) const {
  ZephlinkMessage copy(*this);
  copy.setTargetId(session.getConnectionId());
  return copy;
}

Json ZephlinkMessage::toCleanJSONObject() const {
  Json clean = Json::object();
  for (auto it = object_.begin(); it != object_.end(); ++it)
    if (it.key() != kMetaKey) clean[it.key()] = *it;
  return clean;
}

Json ZephlinkMessage::getPathValue(const std::string& path) const {
  JSONTools::PathBudget budget;
  return getPathValue(path, budget);
}

Json ZephlinkMessage::getPathValue(const std::string& path, JSONTools::PathBudget& budget) const {
  if (path.empty()) return JSONTools::spendOnCopy(object_, budget) ? toCleanJSONObject() : Json(path);
  auto value = JSONTools::getPathValue(object_, path, budget);
  return value ? *value : Json(path);
}

}  // namespace zephlink
