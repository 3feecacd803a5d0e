#pragma once
// Cuts one fuzz input into the pieces a target needs, so each target stays a thin adapter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// At most count pieces separated by NUL bytes; the last piece keeps any further NULs.
inline std::vector<std::string> splitParts(std::string_view text, size_t count) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < count) {
    size_t at = text.find('\0');
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.emplace_back(text);
  parts.resize(count);
  return parts;
}

inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t at = text.find('\n');
    lines.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// Prints a value as the program's senders do, bytes that are no UTF-8 replaced.
inline std::string printed(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace brelvox::fuzz
