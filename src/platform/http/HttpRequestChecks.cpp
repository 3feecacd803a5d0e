/*
 * Judges a request by its headers alone: whether its body length can be read in just one way,
 * whether it asks for a websocket, and which status refuses the handshake. The handshake check
 * tests key, version and origin in that order, and the first failure decides the status.
 */
#include "platform/http/HttpRequestChecks.h"

#include <algorithm>
#include <cctype>

#include "platform/Text.h"

namespace brelvox::http {

namespace {

bool isBase64Of16Bytes(const std::string& key) {
  // 16 bytes are 22 digits and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  auto digit = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; };
  if (!std::all_of(key.begin(), key.begin() + 22, digit)) return false;
  // The last digit carries 2 bits; the 4 it leaves over must be zero.
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only digits at index 0, 16, 32 or 48 pass, which are A, Q, g and w; B has index 1 and is
  // refused.
  return (kAlphabet.find(key[21]) & 0x0f) == 0;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "host:port" with the scheme's default port made explicit.
std::string withPort(std::string authority, const std::string& defaultPort) {
  authority = lower(std::string(text::trim(authority)));
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  // Colons inside the brackets of an IPv6 host are not port separators: "[::1]" has no port,
  // "[::1]:8080" has one.
  bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  // "box:" loses its bare colon here and then gets the default port like "box".
  if (hasPort && colon + 1 == authority.size()) authority.pop_back();
  return hasPort && colon + 1 < authority.size() ? authority : authority + ":" + defaultPort;
}

bool headerHasToken(const HttpServerRequest& request, std::string_view name, std::string_view token) {
  for (const auto& value : request.headerValues(name)) {
    size_t start = 0;
    // Each comma-separated item is compared whole, so "h2c, WebSocket" holds the token "websocket"
    // but "websocket2" does not.
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      if (text::equalsIgnoreCase(text::trim(value.substr(start, end - start)), token)) return true;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

// A single length must be all digits, so "+5" and "5, 5" count as ambiguous, and a single coding
// must be exactly chunked, so "gzip, chunked" does too.
bool hasAmbiguousFraming(const HttpServerRequest& request) {
  auto lengths = request.headerValues("Content-Length");
  auto codings = request.headerValues("Transfer-Encoding");
  if (!lengths.empty() && !codings.empty()) return true;
  if (lengths.size() > 1 || codings.size() > 1) return true;
  if (lengths.size() == 1) {
    std::string length(text::trim(lengths[0]));
    if (length.empty() || !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); }))
      return true;
  }
  return codings.size() == 1 && !text::equalsIgnoreCase(text::trim(codings[0]), "chunked");
}

bool isWebSocketUpgrade(const HttpServerRequest& request) { return headerHasToken(request, "Upgrade", "websocket"); }

// Returns nullopt when the handshake may go on. A request without an Origin header passes once key
// and version are right.
std::optional<int> handshakeRefusal(const HttpServerRequest& request) {
  if (!isBase64Of16Bytes(std::string(text::trim(request.header("Sec-WebSocket-Key").value_or(""))))) return 400;
  if (text::trim(request.header("Sec-WebSocket-Version").value_or("")) != "13") return 426;
  std::optional<std::string> origin = request.header("Origin");
  if (!origin) return std::nullopt;
  std::string o = lower(std::string(text::trim(*origin)));
  std::string defaultPort;
  if (o.starts_with("http://")) {
    defaultPort = "80";
    o.erase(0, 7);
  } else if (o.starts_with("https://")) {
    defaultPort = "443";
    o.erase(0, 8);
  } else {
    // "null" (a sandboxed frame or a file of any page) and other schemes (extensions) name no page
    // of this server: a browser sent them, and nothing says whose script it runs.
    return 403;
  }
  std::optional<std::string> host = request.header("Host");
  // An origin is scheme, host and port only, so a slash left after the scheme is refused.
  if (!host || o.empty() || o.find('/') != std::string::npos) return 403;
  // The origin's scheme supplies the default port for both sides: an https origin of "Box" and a
  // Host of "box:443" both become "box:443" and match.
  return withPort(o, defaultPort) == withPort(*host, defaultPort) ? std::nullopt : std::optional<int>(403);
}

}  // namespace brelvox::http
