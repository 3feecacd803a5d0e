/*
 * Converts loosely typed JSON values to a bool, an integer or text, and compares two values
 * strictly. Each get function looks its key up with find, then hands the value to the matching
 * read function. A nullptr from the first step or a nullopt from the second both end in the
 * caller's default, so a caller cannot tell an absent key from an unusable value.
 */
#include "platform/json/Json.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace brelvox::json {

namespace {

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. The range check must come
// first: casting a double that int64_t cannot hold is undefined behaviour.
std::optional<int64_t> fromDouble(double d) {
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

// The pointer leads into obj, so it must not outlive obj or a change to its members.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<bool> readBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (text::equalsIgnoreCase(s, "true")) return true;
    if (text::equalsIgnoreCase(s, "false")) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> readInt(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      // A larger value would turn negative in the cast below.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) return fromDouble(value.get<double>());
  if (value.is_string()) {
    // Numeric text counts as a number, as the JSON object model of the original readers did.
    const auto& s = value.get_ref<const std::string&>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed: "12.7" stops at the dot here, then reads as a double and
    // gives 12, while "12abc" fails both attempts.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    double d = 0;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dend == s.data() + s.size() && !s.empty()) return fromDouble(d);
  }
  return std::nullopt;
}

std::optional<std::string> readString(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::nullopt;
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

bool getBool(const Json& obj, std::string_view key, bool def) {
  const Json* v = find(obj, key);
  if (!v) return def;
  return readBool(*v).value_or(def);
}

int64_t getInt(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = find(obj, key);
  if (!v) return def;
  return readInt(*v).value_or(def);
}

std::string getString(const Json& obj, std::string_view key, const std::string& def) {
  const Json* v = find(obj, key);
  if (!v) return def;
  return readString(*v).value_or(def);
}

bool strictEquals(const Json& a, const Json& b) {
  // Numbers go before the type check because a signed 1 and an unsigned 1 have different types yet
  // must be equal.
  if (a.is_number() && b.is_number()) {
    // nlohmann compares 1 and 1.0 as equal; here an integer and a fraction never are.
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; member order does
    // not count.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strictEquals(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!strictEquals(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace brelvox::json
