#include "zephlink/ZephlinkPropertyChangeMessage.h"

#include <algorithm>
#include <vector>

#include "zephlink/PropertyLimits.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/server/ZephlinkServer.h"
#include "zephlink/util/JSONTools.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

// Keeps an absent key apart from JSON null: without "new" the result is nullopt, with "new": null
// it is a JSON null. processUpdates relies on this to tell a removed property from one set to
// null.
std::optional<Json> valueOf(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return *it;
}

// Missing text becomes "", so a record without a "type" matches neither kind and is passed over
// without an error.
std::string textOf(const Json& record, const char* key) { return json::getString(record, key, ""); }

// Compares pointers and keeps the order of first appearance; a null channel is ignored.
void addOnce(std::vector<ZephlinkChannelPtr>& channels, const ZephlinkChannelPtr& channel) {
  if (channel && std::find(channels.begin(), channels.end(), channel) == channels.end()) channels.push_back(channel);
}

}  // namespace

ZephlinkPropertyChangeMessage::ZephlinkPropertyChangeMessage() { setType("propertyChange"); }

ZephlinkPropertyChangeMessage::ZephlinkPropertyChangeMessage(const ZephlinkMessage& received) {
  setType("propertyChange");
  setSourceId(received.getSourceId());
  setAnswered(received);
  const Json* updates = received.findMeta("updates");
  if (updates && updates->is_array()) getZephlinkMeta()["updates"] = *updates;
}

// Absent values are left out of the record and not written as null, so a removal is a record
// without "new", such as {"type":"channel","id":"a","key":"k","old":1}.
void ZephlinkPropertyChangeMessage::append(const char* type, const std::optional<std::string>& id,
                                           const std::string& key, const std::optional<Json>& oldValue,
                                           const std::optional<Json>& newValue) {
  Json record = Json::object();
  record["type"] = type;
  if (id) record["id"] = *id;
  record["key"] = key;
  if (oldValue) record["old"] = *oldValue;
  if (newValue) record["new"] = *newValue;
  // Indexing creates a null entry when there are no updates yet; the check below turns that, or
  // any other value that is not an array, into an empty array before the push.
  Json& updates = getZephlinkMeta()["updates"];
  if (!updates.is_array()) updates = Json::array();
  updates.push_back(std::move(record));
}

ZephlinkPropertyChangeMessage& ZephlinkPropertyChangeMessage::addUpdate(const ZephlinkChannel& channel,
                                                                        const std::string& key,
                                                                        const std::optional<Json>& oldValue,
                                                                        const std::optional<Json>& newValue) {
  append("channel", channel.getName(), key, oldValue, newValue);
  return *this;
}

ZephlinkPropertyChangeMessage& ZephlinkPropertyChangeMessage::addUpdate(const ZephlinkSession& session,
                                                                        const std::string& key,
                                                                        const std::optional<Json>& oldValue,
                                                                        const std::optional<Json>& newValue) {
  append("session", session.getConnectionId(), key, oldValue, newValue);
  return *this;
}

std::vector<std::string> ZephlinkPropertyChangeMessage::processUpdates(const std::shared_ptr<ZephlinkSession>& session) {
  std::vector<ZephlinkChannelPtr> affected;
  std::vector<std::string> refused;
  std::optional<Json> firstRefused;
  const Json* updates = findMeta("updates");
  const auto writer = chargedTo_ ? chargedTo_ : session ? session->storageAddress() : std::nullopt;
  for (const auto& update : JSONTools::listJSONArray(updates ? std::optional<Json>(*updates) : std::nullopt)) {
    if (!update.is_object()) continue;
    try {
      std::string type = textOf(update, "type");
      std::string id = textOf(update, "id");
      std::string key = textOf(update, "key");
      auto oldValue = valueOf(update, "old");
      auto newValue = valueOf(update, "new");
      if (type == "channel") {
        auto channel = ZephlinkChannel::getChannel(id);
        channel->firePropertyChange(key, oldValue, newValue, writer);
        addOnce(affected, channel);
      } else if (type == "session") {
        std::shared_ptr<ZephlinkSession> target;
        if (session && session->getConnectionId() == id)
          target = session;
        else
          target = ZephlinkRemoteSession::findRemoteSession(id);
        if (!target) continue;
        auto properties = target->getProperties();
        auto current = properties->find(key);
        bool same = current == properties->end() ? !newValue : newValue && json::strictEquals(*current, *newValue);
        if (same) continue;
        target->firePropertyChange(key, oldValue, newValue);
        for (const auto& channel : ZephlinkChannel::channelsWithMember(target.get())) addOnce(affected, channel);
      }
    } catch (const PropertyRefused& e) {
      if (refused.empty()) firstRefused = update;
      refused.emplace_back(e.what());
    } catch (const std::exception& e) {
      ZephlinkServer::logError("NADA", e);
    }
  }
  // One answer for all: a message id takes a while to make, so one per refused entry would let a
  // single message hold up the relay.
  if (session && firstRefused) {
    session->send(refusalFor(*firstRefused, refusalSummary(refused.front(), refused.size())));
  }
  for (const auto& channel : affected) {
    ZephlinkPropertyChangeMessage copy = forChannel(*channel);
    channel->broadcast(copy);
  }
  return refused;
}

ZephlinkMessage ZephlinkPropertyChangeMessage::refusalFor(const Json& update, const std::string& text) const {
  ZephlinkMessage error;
  error.setType(std::string("error"));
  if (answered_) error.setMetaField("ref", *answered_);
  if (textOf(update, "type") == "channel") error.setChannel(textOf(update, "id"));
  // For the member that asked, which may stand behind the connection it came through.
  error.setTargetId(getSourceId());
  error["text"] = text;
  return error;
}

// Keeps the records about this channel and those about sessions that are members at the time of
// the call. With records for channel A, channel B and a member s of A, the copy for A holds the
// first and the last.
ZephlinkPropertyChangeMessage ZephlinkPropertyChangeMessage::forChannel(const ZephlinkChannel& channel) const {
  ZephlinkPropertyChangeMessage copy;
  const Json* updates = findMeta("updates");
  if (updates && updates->is_array()) {
    for (const auto& update : *updates) {
      try {
        if (!update.is_object()) continue;
        std::string type = textOf(update, "type");
        std::string id = textOf(update, "id");
        if ((type == "channel" && id == channel.getName()) || (type == "session" && channel.hasMember(id))) {
          // The array is created at the first match, so a copy without matches has no "updates" at
          // all.
          Json& target = copy.getZephlinkMeta()["updates"];
          if (!target.is_array()) target = Json::array();
          target.push_back(update);
        }
      } catch (const std::exception& e) {
        ZephlinkServer::logError("NADA", e);
      }
    }
  }
  // The copy began as a new message with its own id, so the original source has to be carried over
  // explicitly.
  copy.setSourceId(getSourceId());
  copy.setChannel(channel.getName());
  return copy;
}

}  // namespace zephlink
