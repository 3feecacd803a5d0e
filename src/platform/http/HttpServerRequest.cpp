/*
 * Answers a handler's lookups in the received header list and query string, and holds the decoding
 * they rest on. Nothing is cached: each parameter call parses queryString again through
 * parseQuery, and each header call walks the list in the order received. Header names compare
 * without regard to case, parameter names exactly and after decoding. hasDotDot runs the same
 * decoder repeatedly to look through nested encoding.
 */
#include "platform/http/HttpServerRequest.h"
#include "platform/Text.h"

#include <cctype>

namespace brelvox {

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so "%4" at the end stays as written; "%2F" gives 2 *
    // 16 + 15 = 47, a slash.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Splitting comes before decoding, so an escaped separator stays inside its value: "a=1%262&b"
// yields a with "1&2", then b with the empty value. Empty parts, as in "a&&b", are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> result;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      result.emplace_back(percentDecode(name, true), percentDecode(value, true));
    }
    start = end + 1;
  }
  return result;
}

bool hasDotDot(std::string_view rawPath) {
  std::string current(rawPath);
  // Each round undoes one layer of encoding; a few layers cover every spelling a client can mean.
  for (int round = 0; round < 4; ++round) {
    if (current.find("..") != std::string::npos) return true;
    std::string decoded = percentDecode(current);
    // A round that changes nothing leaves no escape to undo, so later rounds could not find more.
    // "%252e%252e" turns into "%2e%2e", then "..", which the third round finds.
    if (decoded == current) return false;
    current = std::move(decoded);
  }
  // The result of the fourth decoding has not been searched yet.
  return current.find("..") != std::string::npos;
}

}  // namespace http

std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> HttpServerRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (text::equalsIgnoreCase(n, name)) values.push_back(v);
  return values;
}

std::map<std::string, std::vector<std::string>> HttpServerRequest::headerMap() const {
  std::map<std::string, std::vector<std::string>> map;
  for (const auto& [n, v] : headers) {
    // The map orders its keys by case, so find would keep "accept" apart from "Accept"; this walk
    // joins them under the spelling that came first.
    auto it = map.begin();
    for (; it != map.end(); ++it)
      if (text::equalsIgnoreCase(it->first, n)) break;
    if (it == map.end()) it = map.emplace(n, std::vector<std::string>{}).first;
    it->second.push_back(v);
  }
  return map;
}

std::optional<std::string> HttpServerRequest::parameter(std::string_view name) const {
  for (auto& [n, v] : http::parseQuery(queryString))
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpServerRequest::parameterValues(std::string_view name) const {
  std::vector<std::string> values;
  for (auto& [n, v] : http::parseQuery(queryString))
    if (n == name) values.push_back(std::move(v));
  return values;
}

std::map<std::string, std::vector<std::string>> HttpServerRequest::parameterMap() const {
  std::map<std::string, std::vector<std::string>> map;
  for (auto& [n, v] : http::parseQuery(queryString)) map[n].push_back(std::move(v));
  return map;
}

}  // namespace brelvox
