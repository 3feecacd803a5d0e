#pragma once
// The one settings object of the program, shared by every thread: each read sees one whole value and
// each write replaces one key. Keys nobody knows are kept as they are.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace brelvox {

class Settings {
 public:
  explicit Settings(Json initial = Json::object());

  bool getBool(std::string_view key, bool def) const;
  int64_t getInt(std::string_view key, int64_t def) const;
  std::string getString(std::string_view key, const std::string& def = {}) const;
  // Presence by key alone, whatever the value (a null counts as present).
  bool has(std::string_view key) const;
  // A copy of the raw value; null when absent.
  Json get(std::string_view key) const;

  void put(std::string_view key, Json value);
  void putIfAbsent(std::string_view key, Json value);
  void remove(std::string_view key);

  Json snapshot() const;

 private:
  mutable std::mutex mutex_;
  Json object_;
};

}  // namespace brelvox
