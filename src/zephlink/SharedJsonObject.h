#pragma once
// A JSON object that several threads read and change: readers take an immutable snapshot, writers
// replace the whole object, so a reader never sees half a change.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/Json.h"
#include "zephlink/PropertyLimits.h"

namespace zephlink {

using brelvox::Json;

class SharedJsonObject {
 public:
  SharedJsonObject() : object_(std::make_shared<const Json>(Json::object())) {}
  explicit SharedJsonObject(Json initial);

  std::shared_ptr<const Json> snapshot() const;
  std::optional<Json> get(const std::string& key) const;
  // nullopt removes the key.
  void put(const std::string& key, const std::optional<Json>& value);
  // Puts every entry (nullopt removes); the object is copied only when an entry changes it.
  void putAll(const std::vector<std::pair<std::string, std::optional<Json>>>& entries);
  void replace(Json object);
  // Sets key to what make gives from the value held (nullptr when none), unless that entry would be
  // larger than maxEntryBytes, nest deeper than maxValueDepth, or the whole object would grow past
  // maxTotalBytes (sizes of the key and the compact value text) or maxEntries. Returns why it refused,
  // or nothing when the value was set.
  std::optional<std::string> putBounded(const std::string& key, const std::function<Json(const Json*)>& make,
                                        const PropertyBounds& bounds);
  // Of object, the entries that the bounds allow, in order: each entry that fits in size and depth
  // while the count and the bytes kept so far leave room for it. What a peer sends, or a file holds,
  // costs this process no more than putBounded would have let it make.
  static Json fitted(const Json& object, const PropertyBounds& bounds);
  // Levels of arrays and objects in value; 0 for a plain value.
  static int depthOf(const Json& value);
  // Size of the keys and compact value texts together.
  size_t byteSize() const;
  static size_t entryBytes(const std::string& key, const Json& value);
  // Changes a copy under the lock and publishes it; what change returns is passed back.
  template <class Fn>
  auto update(Fn&& change) {
    std::lock_guard lock(mutex_);
    bytes_.reset();
    auto copy = std::make_shared<Json>(*object_);
    if constexpr (std::is_void_v<decltype(change(*copy))>) {
      change(*copy);
      object_ = std::move(copy);
    } else {
      auto result = change(*copy);
      object_ = std::move(copy);
      return result;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Json> object_;
  // Kept up to date once counted; forgotten by changes whose size is not known (update, replace).
  mutable std::optional<size_t> bytes_;
  size_t countedBytesLocked() const;
};

}  // namespace zephlink
