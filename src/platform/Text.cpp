/*
 * Compares and trims text by byte rules that ignore the locale; trim returns a view into the
 * caller's characters, which must outlive it.
 */
#include "platform/Text.h"

#include <algorithm>

namespace brelvox::text {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count as
// blank.
bool blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace brelvox::text
