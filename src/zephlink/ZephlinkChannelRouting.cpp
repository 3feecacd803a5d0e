// The router: what a channel does with a message that a member sends into it.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include <QString>

#include "platform/threads/WorkerPool.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkPropertyChangeMessage.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/ZephlinkSessionBase.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

constexpr const char* kDebugChannel = "zephlinkDebug";
// Stands in for a signal value that is no integer or does not fit 32 bits, such as 3000000000.
constexpr int32_t kNoSignal = -120;

int32_t signalStrength(const Json& value) {
  auto n = json::readInt(value);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return kNoSignal;
  return static_cast<int32_t>(*n);
}

// A text that is no string is given as its JSON, so {"a":1} appears as written rather than being
// refused.
std::string payloadText(const ZephlinkMessage& message) {
  const Json* text = json::find(message.json(), "text");
  if (!text) return "No details provided";
  return text->is_string() ? text->get<std::string>() : text->dump();
}

}  // namespace

// Works on a copy, because routing appends hops, sets meta fields and removes setChannelProperty.
void ZephlinkChannel::onMessage(const ZephlinkSessionPtr& sender, const ZephlinkMessage& message) {
  ZephlinkMessage copy(message);
  onMessage(sender, copy);
}

void ZephlinkChannel::onMessage(const ZephlinkSessionPtr& sender, ZephlinkMessage& message) {
  auto channel = message.getZephlinkChannel();
  // A message for another channel is dropped before it is logged or counted.
  if (!channel || channel->getName() != name_) return;

  writeLog(message);
  bumpRx();
  if (auto host = getHostname()) message.appendMetaArray("hops", *host);

  if (sender) {
    for (auto it = message.meta().begin(); it != message.meta().end(); ++it)
      if (it.key().ends_with("_rssi")) sender->putProperty(it.key(), signalStrength(*it));
  }
  if (message.isType("midi")) applyMidiProgramChange(message);
  // Runs before the routing, so that receivers see the message without setChannelProperty. An
  // exception from this step or the midi step leaves onMessage, and the message is then neither
  // delivered nor shown to listeners.
  if (message.hasMetaField("setChannelProperty")) applySetChannelProperty(sender, message);

  const ZephlinkSession* cameFrom = rootConnectionOf(sender.get());
  // With a sender, a status message is a request to join or leave and is not passed on to the
  // members here.
  if (message.isType("ConnectionStatus")) {
    if (!sender)
      broadcast(message);
    else if (message.optMetaField("connected"))
      addMember(sender);
    else
      removeMember(sender);
  } else if (message.isType("propertyChange")) {
    // Already applied by the session that received it.
  } else if (auto collector = getCollector()) {
    // While a collector is set, a member's message goes to the collector alone, even with a dstId;
    // what the collector sends goes to its target or to the whole channel. If A writes to B, the
    // collector gets it, and B hears of it when the collector sends with B as dstId.
    if (sender != collector) {
      message.setMetaField("collectorAbsorbed", true);
      deliver(collector, message, cameFrom);
    } else if (message.hasMetaField("dstId")) {
      auto target = findMemberById(message.getTargetId().value_or(""));
      if (target) {
        message.setMetaField("collectorTargeted", true);
        deliver(target, message, cameFrom);
      }
    } else {
      message.setMetaField("collectorBroadcast", true);
      broadcast(message, cameFrom);
    }
  } else if (message.hasMetaField("dstId")) {
    auto id = message.getTargetId();
    // A dstId that matches no member drops the message; it does not fall back to a broadcast.
    if (auto target = id ? findMemberById(*id) : nullptr) deliver(target, message, cameFrom);
  } else {
    broadcast(message, cameFrom);
  }

  // The digest keeps the type of its message, so without the name check a message in the debug
  // channel would be mirrored into that same channel.
  if (name_ != kDebugChannel && (message.isType("error") || message.isType("info") || message.isType("warning")))
    broadcastDebugDigest(message);

  auto listeners = messageListeners_.snapshot();
  // The lambda holds references to sender and message, so forEach must not return before the last
  // listener is done.
  brelvox::WorkerPool::shared().forEach(listeners, [&](const std::shared_ptr<ZephlinkMessageListener>& l) {
    l->onMessage(sender, message);
  });
}

void ZephlinkChannel::applyMidiProgramChange(const ZephlinkMessage& message) {
  const Json* data = message.findMeta("data");
  if (!data || !data->is_array()) throw std::invalid_argument("A midi message needs a \"data\" array");
  // A missing or non-integer byte counts as 0, which as a status is no program change and so has
  // no effect.
  auto byte = [&](size_t i) { return i < data->size() ? json::readInt((*data)[i]).value_or(0) : 0; };
  int64_t status = byte(0);
  int64_t program = byte(1);
  if ((status & 0xF0) != 0xC0) return;
  // The low four bits count channels from 0, the property from 1: data [194, 5] is 0xC2, so
  // channel "3" gets program 5.
  std::string midiChannel = std::to_string((status & 0x0F) + 1);

  auto held = getProperty("midi");
  // Starts from the held value so that the other channels' entries stay; a level that is not an
  // object is replaced by an empty one.
  Json midi = held && held->is_object() ? *held : Json::object();
  Json& channels = midi["channel"];
  if (!channels.is_object()) channels = Json::object();
  Json& entry = channels[midiChannel];
  if (!entry.is_object()) entry = Json::object();
  entry["program"] = program;
  setProperty("midi", midi);
}

void ZephlinkChannel::applySetChannelProperty(const ZephlinkSessionPtr& sender, ZephlinkMessage& message) {
  const Json* requested = message.findMeta("setChannelProperty");
  if (!requested || !requested->is_object())
    throw std::invalid_argument("\"setChannelProperty\" is not a JSON object");
  ZephlinkPropertyChangeMessage change;
  change.setSource(sender.get());
  change.setAnswered(message);
  // All paths of the message share one budget, drawn from what its connection may spend over time.
  const auto* connection = dynamic_cast<const ZephlinkSessionBase*>(rootConnectionOf(sender.get()));
  const size_t granted = connection ? connection->pathWork().take(JSONTools::kMaxPathWork) : JSONTools::kMaxPathWork;
  JSONTools::PathBudget budget(granted);
  for (auto it = requested->begin(); it != requested->end(); ++it) {
    if (it.key().empty()) continue;
    Json value = it->is_string() ? message.getPathValue(it->get<std::string>(), budget) : *it;
    change.addUpdate(*this, it.key(), getProperty(it.key()), value);
  }
  if (connection) connection->pathWork().giveBack(budget.left());
  message.removeMetaField("setChannelProperty");
  change.processUpdates(sender);
}

void ZephlinkChannel::broadcastDebugDigest(const ZephlinkMessage& message) const {
  std::string type = message.getType().value_or("");
  ZephlinkMessage digest;
  digest.setType(type);
  digest.setChannel(std::string(kDebugChannel));
  // Gives lines such as "lobby(s1) ERROR - disk full", with "null" for a missing channel or
  // source.
  digest["text"] = message.getChannel().value_or("null") + "(" + message.getSourceId().value_or("null") + ") " +
                   QString::fromStdString(type).toUpper().toStdString() + " - " + payloadText(message);
  if (auto debug = getChannel(std::string(kDebugChannel))) debug->broadcast(digest);
}

}  // namespace zephlink
