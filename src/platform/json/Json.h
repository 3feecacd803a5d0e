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

// JSON nested deeper than this is refused: copying and printing a value recurse once per level, so a
// peer's deeply nested text would otherwise overflow the stack.
inline constexpr int kMaxDepth = 512;

// Parses text as JSON; nullopt when it is not valid JSON or nests deeper than kMaxDepth.
std::optional<Json> parse(std::string_view text);
// The same, throwing Json::parse_error (or std::length_error for the depth) with the reason.
Json parseOrThrow(std::string_view text);

}  // namespace json
}  // namespace brelvox
