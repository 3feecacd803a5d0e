/*
 * Holds the current object behind a pointer to const and changes it by copying, editing and
 * swapping under the mutex, so snapshots handed out earlier stay valid and unchanged. The byte
 * count is made on first need by walking the entries; after that putAll and putBounded adjust it,
 * while replace forgets it. putBounded checks its limits before it copies, so a refusal leaves the
 * object as it was. fitted applies the same kind of limits to a whole object that comes from
 * outside.
 */
#include "zephlink/SharedJsonObject.h"

#include <algorithm>

namespace zephlink {

namespace json = brelvox::json;

// Anything but an object becomes an empty one, since the other methods look up keys without
// checking the type.
SharedJsonObject::SharedJsonObject(Json initial)
    : object_(std::make_shared<const Json>(initial.is_object() ? std::move(initial) : Json::object())) {}

std::shared_ptr<const Json> SharedJsonObject::snapshot() const {
  std::lock_guard lock(mutex_);
  return object_;
}

std::optional<Json> SharedJsonObject::get(const std::string& key) const {
  // The local pointer keeps the object alive while the iterator points into it, even if a writer
  // swaps in another.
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
    // Removing an absent key or putting an equal value is no change; if no entry changes anything,
    // the current object stays published.
    if (value ? !present || !json::strictEquals(*it, *value) : present) {
      changes = true;
      break;
    }
  }
  if (!changes) return;
  auto copy = std::make_shared<Json>(*object_);
  for (const auto& [key, value] : entries) {
    auto held = copy->find(key);
    // The old size must come off before the assignment or erase below, which destroys the value
    // held refers to.
    if (bytes_ && held != copy->end()) *bytes_ -= entryBytes(key, *held);
    if (value) {
      (*copy)[key] = *value;
      if (bytes_) *bytes_ += entryBytes(key, *value);
    } else {
      copy->erase(key);
    }
  }
  object_ = std::move(copy);
}

size_t SharedJsonObject::entryBytes(const std::string& key, const Json& value) {
  // Counts no quotes, colons or commas: key log with value true is 3 + 4 = 7 bytes. The replace
  // handler keeps invalid UTF-8 from throwing.
  return key.size() + value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// The caller must hold mutex_, which cannot be locked twice by one thread.
size_t SharedJsonObject::countedBytesLocked() const {
  if (!bytes_) {
    size_t total = 0;
    for (auto it = object_->begin(); it != object_->end(); ++it) total += entryBytes(it.key(), *it);
    bytes_ = total;
  }
  return *bytes_;
}

size_t SharedJsonObject::byteSize() const {
  std::lock_guard lock(mutex_);
  return countedBytesLocked();
}

std::optional<std::string> SharedJsonObject::putBounded(const std::string& key,
                                                        const std::function<Json(const Json*)>& make,
                                                        const PropertyBounds& bounds) {
  std::lock_guard lock(mutex_);
  auto held = object_->find(key);
  const Json* current = held == object_->end() ? nullptr : &*held;
  // Only a new key is refused at the full count; an existing one can still be replaced.
  if (!current && object_->size() >= bounds.maxEntries)
    return "the properties would hold more than " + std::to_string(bounds.maxEntries) + " entries";
  // Runs under the lock, so no other write comes between reading the held value and storing the
  // new one. For the same reason make must not call this object's methods, which would lock again.
  Json value = make(current);
  if (depthOf(value) > bounds.maxValueDepth)
    return "the property " + key.substr(0, 64) + " would nest deeper than " + std::to_string(bounds.maxValueDepth) +
           " levels";
  size_t entry = entryBytes(key, value);
  if (entry > bounds.maxEntryBytes)
    return "the property " + key.substr(0, 64) + " would take " + std::to_string(entry) + " bytes, more than " +
           std::to_string(bounds.maxEntryBytes);
  // With 1000 bytes counted, an entry going from 40 to 60 gives 1020. This call also fills bytes_,
  // which the check below reads.
  size_t total = countedBytesLocked() - (current ? entryBytes(key, *current) : 0) + entry;
  // A change that makes nothing larger is let through, so an object loaded over the cap can shrink.
  if (total > bounds.maxTotalBytes && total > *bytes_)
    return "the properties would take " + std::to_string(total) + " bytes, more than " +
           std::to_string(bounds.maxTotalBytes);
  auto copy = std::make_shared<Json>(*object_);
  (*copy)[key] = std::move(value);
  object_ = std::move(copy);
  bytes_ = total;
  return std::nullopt;
}

// A plain 5 gives 0, an empty array 1, and an array inside an object 2.
int SharedJsonObject::depthOf(const Json& value) {
  int deepest = 0;
  if (value.is_structured())
    for (const auto& member : value) deepest = std::max(deepest, depthOf(member));
  return value.is_structured() ? deepest + 1 : 0;
}

Json SharedJsonObject::fitted(const Json& object, const PropertyBounds& bounds) {
  Json kept = Json::object();
  if (!object.is_object()) return kept;
  size_t total = 0;
  for (auto it = object.begin(); it != object.end() && kept.size() < bounds.maxEntries; ++it) {
    if (depthOf(*it) > bounds.maxValueDepth) continue;
    size_t entry = entryBytes(it.key(), *it);
    // A skipped entry does not end the loop, so smaller ones after it may still fit: with room for
    // 100 bytes, entries of 60, 50 and 30 keep the first and third.
    if (entry > bounds.maxEntryBytes || total + entry > bounds.maxTotalBytes) continue;
    total += entry;
    kept[it.key()] = *it;
  }
  return kept;
}

void SharedJsonObject::replace(Json object) {
  auto fresh = std::make_shared<const Json>(object.is_object() ? std::move(object) : Json::object());
  std::lock_guard lock(mutex_);
  object_ = std::move(fresh);
  // The new object's size is unknown, so the next need for it counts afresh.
  bytes_.reset();
}

}  // namespace zephlink
