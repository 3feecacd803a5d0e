#include "zephlink/server/CookieHeader.h"

#include <cctype>

namespace zephlink {

std::vector<std::pair<std::string, std::string>> CookieHeader::parse(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> cookies;
  if (header.size() > kMaxBytes) return cookies;
  size_t pos = 0;
  while (pos < header.size() && cookies.size() < kMaxCookies) {
    // A name holds at least one character, so a "=" where one would begin is passed over.
    size_t nameStart = header.find_first_not_of('=', pos);
    if (nameStart == std::string_view::npos) break;
    size_t equals = header.find('=', nameStart);
    if (equals == std::string_view::npos) break;
    size_t valueEnd = header.find(';', equals + 1);
    if (valueEnd == std::string_view::npos) valueEnd = header.size();
    cookies.emplace_back(std::string(header.substr(nameStart, equals - nameStart)),
                         std::string(header.substr(equals + 1, valueEnd - equals - 1)));
    pos = valueEnd;
    if (pos < header.size() && header[pos] == ';') ++pos;
    if (pos < header.size() && std::isspace(static_cast<unsigned char>(header[pos]))) ++pos;
  }
  return cookies;
}

}  // namespace zephlink
