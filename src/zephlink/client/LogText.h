#pragma once
// What a relay or a member sends may be megabytes long; a diagnostic line shows its head and tail and
// how long it was, so a peer cannot grow the log faster than a line per message.

#include <cstddef>
#include <string>
#include <string_view>

namespace zephlink {

inline constexpr size_t kMaxLoggedTextBytes = 2048;

inline std::string clippedForLog(std::string_view text, size_t maxBytes = kMaxLoggedTextBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // Cuts fall on character boundaries, so the line stays valid UTF-8 where the text was.
  auto continues = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  size_t head = maxBytes / 2;
  while (head > 0 && continues(head)) --head;
  size_t tail = text.size() - maxBytes / 2;
  while (tail < text.size() && continues(tail)) ++tail;
  return std::string(text.substr(0, head)) + " ... (" + std::to_string(text.size()) + " bytes) ... " +
         std::string(text.substr(tail));
}

}  // namespace zephlink
