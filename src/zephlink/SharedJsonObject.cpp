/*
 * Implements copy-on-write for one JSON object: the mutex guards the pointer, and a published
 * object is not modified again, so a snapshot stays valid and unchanged while writers publish
 * newer ones.
 */
#include "zephlink/SharedJsonObject.h"

namespace zephlink {

namespace json = brelvox::json;

SharedJsonObject::SharedJsonObject(Json initial)
    : object_(std::make_shared<const Json>(initial.is_object() ? std::move(initial) : Json::object())) {}

std::shared_ptr<const Json> SharedJsonObject::snapshot() const {
  std::lock_guard lock(mutex_);
  return object_;
}

std::optional<Json> SharedJsonObject::get(const std::string& key) const {
  auto current = snapshot();
  auto it = current->find(key);
  if (it == current->end()) return std::nullopt;
  return *it;
}

void SharedJsonObject::put(const std::string& key, const std::optional<Json>& value) { putAll({{key, value}}); }

void SharedJsonObject::putAll(const std::vector<std::pair<std::string, std::optional<Json>>>& entries) {
  std::lock_guard lock(mutex_);
  bool changes = false;
  for (const auto& [key, value] : entries) {
    auto it = object_->find(key);
    bool present = it != object_->end();
    // A value is a change when the key is absent or not strictly equal; nullopt is one only when
    // the key is present. On {"a":1}, putting a=1 and removing b changes nothing, so the current
    // object stays published.
    if (value ? !present || !json::strictEquals(*it, *value) : present) {
      changes = true;
      break;
    }
  }
  if (!changes) return;
  auto copy = std::make_shared<Json>(*object_);
  for (const auto& [key, value] : entries) {
    if (value)
      (*copy)[key] = *value;
    else
      copy->erase(key);
  }
  object_ = std::move(copy);
}

void SharedJsonObject::replace(Json object) {
  // Built before locking to keep the lock short; anything but an object becomes {}.
  auto fresh = std::make_shared<const Json>(object.is_object() ? std::move(object) : Json::object());
  std::lock_guard lock(mutex_);
  object_ = std::move(fresh);
}

}  // namespace zephlink
