#pragma once
// One request as a handler of HttpServer sees it. Built whole before the handler runs (the body
// included), so a handler never touches the connection.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvox {

struct HttpServerRequest {
  std::string method;
  // The path as sent, still percent-encoded, and decoded; neither has dot segments removed.
  std::string rawPath;
  std::string path;
  // The path below the mount that took the request: "/next/" for /api/next/ under "/api/*"; absent
  // when the path is the mount itself (/api). Under "/*" it is the whole path.
  std::optional<std::string> pathInfo;
  std::string queryString;  // raw, without the "?"
  std::string peerAddress;  // the remote end's IP address as text
  int peerPort = 0;
  // Header lines in the order received; a name sent twice stays two entries.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  // Every header name (as first spelled) with all its values.
  std::map<std::string, std::vector<std::string>> headerMap() const;

  // Query parameters, decoded ("+" is a space); a name given twice keeps both values in order.
  std::optional<std::string> parameter(std::string_view name) const;
  std::vector<std::string> parameterValues(std::string_view name) const;
  std::map<std::string, std::vector<std::string>> parameterMap() const;
};

namespace http {

// Decodes %XX escapes; a malformed escape stays as written. With plusAsSpace, "+" becomes a space.
std::string percentDecode(std::string_view text, bool plusAsSpace = false);
// Splits "a=1&b=&c" into decoded name/value pairs ("c" gets the empty value).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
// Whether a path holds "..", as sent or after decoding once or more (%2e%2e, ..%2f, %252e%252e).
bool hasDotDot(std::string_view rawPath);

}  // namespace http
}  // namespace brelvox
