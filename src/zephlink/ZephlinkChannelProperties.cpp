// A channel's properties, their announcement, its status views and its blob folder.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "zephlink/BLOBManager.h"
#include "zephlink/PropertyLimits.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkPropertyChangeMessage.h"
#include "zephlink/server/ZephlinkServer.h"
#include "zephlink/util/JSONTools.h"

namespace zephlink {

namespace fs = std::filesystem;

namespace {

// Changes the channel's properties and renders its status, members and blobs as JSON. setProperty,
// removeProperty and mergeProperties do not write themselves: they put updates into a
// ZephlinkPropertyChangeMessage and run processUpdates. firePropertyChange is where properties_ is
// written, under chargesMutex_, after which the channel is marked for saving and the listeners are
// told. The status views work on snapshots and take no lock for the whole of their run.
bool holdsNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured())
    return std::any_of(value.begin(), value.end(), [](const Json& v) { return holdsNonFinite(v); });
  return false;
}

}  // namespace

// oldValue is only passed on to the listeners; a merge starts from the value held at that moment.
// The listeners get newValue as given, not the merged result. When this throws over a bad or
// refused value, nothing is marked for saving or announced.
void ZephlinkChannel::firePropertyChange(const std::string& key, const std::optional<Json>& oldValue,
                                         const std::optional<Json>& newValue, const std::optional<std::string>& writer) {
  // Checked before the lock and at every depth, so one infinite number inside a nested array
  // rejects the whole value.
  if (newValue && holdsNonFinite(*newValue)) throw std::invalid_argument("JSON does not allow non-finite numbers");
  {
    std::lock_guard lock(chargesMutex_);
    if (!newValue) {
      // Both sizes must belong to this one removal, which chargesMutex_ ensures among counted
      // changes. If the properties go from 500 to 420 bytes, the ledger is given those two
      // figures.
      const size_t before = properties_.byteSize();
      properties_.put(key, std::nullopt);
      PropertyLedger::shrunk(before, properties_.byteSize(), writer, charges_);
    } else {
      auto refused = PropertyLedger::put(
          properties_, key,
          [&](const Json* held) {
            // Held {"a":1} and new {"b":2} give both keys; if either side is not an object, the
            // new value replaces the held one.
            if (held && held->is_object() && newValue->is_object()) return JSONTools::mergeJSONObjects(*held, *newValue);
            return *newValue;
          },
          PropertyLimits::kChannel, writer, charges_);
      if (refused) throw PropertyRefused("Channel " + name_ + ": " + *refused);
    }
  }
  // Marked before the listeners run, so a failing listener cannot keep a change from being saved.
  propertiesDirty_ = true;
  propertyChangeSupport_.firePropertyChange(key, oldValue, newValue);
}

// Queues a single update, so the first refusal is the whole answer.
std::optional<std::string> ZephlinkChannel::setProperty(const std::string& key, const std::optional<Json>& value,
                                                        const std::optional<std::string>& writer) {
  ZephlinkPropertyChangeMessage change;
  change.chargeTo(writer);
  change.addUpdate(*this, key, getProperty(key), value);
  auto refused = change.processUpdates(nullptr);
  if (refused.empty()) return std::nullopt;
  return refused.front();
}

// An absent new value is what marks a removal. Refusals are not reported to the caller.
void ZephlinkChannel::removeProperty(const ZephlinkSessionPtr& requester, const std::string& key) {
  ZephlinkPropertyChangeMessage change;
  change.addUpdate(*this, key, getProperty(key), std::nullopt);
  change.processUpdates(requester);
}

// Anything but an object is ignored. Each top-level key becomes its own update, all in one change
// message, and keys not named in the object are left alone.
void ZephlinkChannel::mergeProperties(const std::optional<Json>& object) {
  if (!object || !object->is_object()) return;
  ZephlinkPropertyChangeMessage change;
  for (auto it = object->begin(); it != object->end(); ++it) change.addUpdate(*this, it.key(), getProperty(it.key()), *it);
  change.processUpdates(nullptr);
}

void ZephlinkChannel::addPropertyChangeListener(brelvox::PropertyChangeListenerPtr listener) {
  propertyChangeSupport_.addPropertyChangeListener(std::move(listener));
}

void ZephlinkChannel::addPropertyChangeListener(const std::string& key, brelvox::PropertyChangeListenerPtr listener) {
  propertyChangeSupport_.addPropertyChangeListener(key, std::move(listener));
}

void ZephlinkChannel::removePropertyChangeListener(const brelvox::PropertyChangeListenerPtr& listener) {
  propertyChangeSupport_.removePropertyChangeListener(listener);
}

void ZephlinkChannel::removePropertyChangeListener(const std::string& key,
                                                   const brelvox::PropertyChangeListenerPtr& listener) {
  propertyChangeSupport_.removePropertyChangeListener(key, listener);
}

Json ZephlinkChannel::toJSONObject() const {
  Json status = Json::object();
  // Read once so that both fields agree: with 1000 here and a clock at 1500, idle is 500 even if
  // the channel is touched meanwhile.
  int64_t lastAccess = lastAccess_;
  status["name"] = name_;
  status["lastAccess"] = lastAccess;
  status["idle"] = now() - lastAccess;
  status["members"] = membersAsJSONObject();
  // Counted separately from the members above, so a join in between can make the two differ.
  status["memberCount"] = memberCount();
  status["properties"] = *getProperties();
  status["msgTxPerSecond"] = getMessagesTxPerSecond();
  status["msgRxPerSecond"] = getMessagesRxPerSecond();
  status["pingAvg"] = getPingAverage();
  // The key is left out when there is no collector or it has no id.
  if (auto collector = getCollector())
    if (auto id = collector->getConnectionId()) status["collector"] = *id;
  return status;
}

Json ZephlinkChannel::membersAsJSONArray() const {
  Json out = Json::array();
  auto list = members();
  for (const auto& m : *list) out.push_back(m.session->toJSONObject());
  return out;
}

Json ZephlinkChannel::membersAsJSONObject() const {
  Json out = Json::object();
  auto list = members();
  // Keyed by the id the member is listed under, which replaceMember keeps when the session
  // changes.
  for (const auto& m : *list) out[m.id] = m.session->toJSONObject();
  return out;
}

// The name becomes part of a path, so one that isPlainName rejects has no folder, just as when no
// blob root is set. A channel "lobby" gets "channel.lobby" under the root.
std::optional<std::string> ZephlinkChannel::getBlobFolder() const {
  auto root = BLOBManager::getBlobRoot();
  if (!root || !isPlainName(name_)) return std::nullopt;
  // Made by the blob store for the first upload stored there, not by looking.
  return (fs::path(*root) / getBLOBContext()).string();
}

Json ZephlinkChannel::getBlobs() const {
  Json out = Json::array();
  auto folder = getBlobFolder();
  if (!folder) return out;
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(*folder, ec)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so sorting keeps the listing the same from call to
  // call.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) out.push_back(BLOBFile(*folder, getBLOBContext(), name).toJSONObject());
  return out;
}

}  // namespace zephlink
