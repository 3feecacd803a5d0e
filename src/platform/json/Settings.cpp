/*
 * Guards one JSON object with one mutex, which each method takes for its whole call. Values leave
 * as copies, so no caller holds a reference that another thread could change.
 */
#include "platform/json/Settings.h"

namespace brelvox {

// Anything but an object is replaced by an empty one, since the keyed access below needs an
// object.
Settings::Settings(Json initial) : object_(initial.is_object() ? std::move(initial) : Json::object()) {}

bool Settings::getBool(std::string_view key, bool def) const {
  std::lock_guard lock(mutex_);
  return json::getBool(object_, key, def);
}

int64_t Settings::getInt(std::string_view key, int64_t def) const {
  std::lock_guard lock(mutex_);
  return json::getInt(object_, key, def);
}

std::string Settings::getString(std::string_view key, const std::string& def) const {
  std::lock_guard lock(mutex_);
  return json::getString(object_, key, def);
}

bool Settings::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return object_.contains(key);
}

Json Settings::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = object_.find(key);
  // The copy is made while the lock is still held.
  return it == object_.end() ? Json() : *it;
}

void Settings::put(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  object_[std::string(key)] = std::move(value);
}

void Settings::putIfAbsent(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  // Check and store share one lock; calling has and then put would let another thread write in
  // between. A stored null counts as present and stays.
  if (!object_.contains(key)) object_[std::string(key)] = std::move(value);
}

void Settings::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  object_.erase(std::string(key));
}

Json Settings::snapshot() const {
  std::lock_guard lock(mutex_);
  return object_;
}

}  // namespace brelvox
