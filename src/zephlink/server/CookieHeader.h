#pragma once
// Reads the name=value pairs of one "Cookie" header in a single forward pass: a name runs to the next
// "=", its value to the next ";", then one ";" and one blank are skipped. A header longer than
// kMaxBytes gives nothing, and at most kMaxCookies pairs are read.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlink {

struct CookieHeader {
  static constexpr size_t kMaxBytes = 8192;
  static constexpr size_t kMaxCookies = 64;

  static std::vector<std::pair<std::string, std::string>> parse(std::string_view header);
};

}  // namespace zephlink
