#pragma once
// The reading rules every JSON getter of the system shares: a null reads like a missing key, a boolean
// reads from true/false or their text in any letter case, and anything else gives the reader's default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brelvox {

using Json = nlohmann::ordered_json;

namespace json {

// The value under key, or nullptr when the key is absent, the value is null, or obj is no object.
const Json* find(const Json& obj, std::string_view key);

std::optional<bool> readBool(const Json& value);
std::optional<int64_t> readInt(const Json& value);
std::optional<std::string> readString(const Json& value);

bool getBool(const Json& obj, std::string_view key, bool def);
int64_t getInt(const Json& obj, std::string_view key, int64_t def);
std::string getString(const Json& obj, std::string_view key, const std::string& def = {});

// Strict equality: 1, 1.0 and "1" differ; texts compare case-sensitively.
bool strictEquals(const Json& a, const Json& b);

// The bounds of every JSON text the system reads, from a peer or a file. Every message of the system
// nests a few levels and names a few dozen keys per object; copying and printing a value recurse once per
// level, and the object model finds a key by a linear search, so deeper or wider text is refused before
// a tree holds it.
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxKeysPerObject = 10000;

// Parses text as JSON in time linear in its length; nullopt when it is not valid JSON or passes a bound.
// Of a key given twice in one object, the last value counts, at the place of the first.
std::optional<Json> parse(std::string_view text);
// The same, throwing Json::parse_error for invalid text or std::length_error naming the bound passed.
Json parseOrThrow(std::string_view text);
// For the program's own files, where one value nested too deep must not cost every other: like parse,
// but a member of the outermost object or array that nests deeper than kMaxDepth is left out whole
// (with its key), and skipped, when given, tells whether one was.
std::optional<Json> parseSkippingDeep(std::string_view text, bool* skipped = nullptr);

}  // namespace json
}  // namespace brelvox
