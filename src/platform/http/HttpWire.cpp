/*
 * Builds response bytes as strings and does no I/O: a head that tells the client how the body
 * ends, the chunks that may follow it, and a complete refusal page using the same head.
 */
#include "platform/http/HttpWire.h"

#include <cstdio>
#include <ostream>

#include <boost/beast/http/status.hpp>

namespace brelvox::http {

std::string responseHead(int status, const HttpResponseSink::Headers& headers, std::optional<size_t> contentLength,
                         ConnectionMode mode) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  // Beast answers a code it does not know with a placeholder, so 299 goes out as "299 Unknown".
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out += reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Without a length an HTTP/1.0 client gets neither header and reads until the connection closes,
  // so keepAlive must already be false then.
  if (contentLength) {
    out += "Content-Length: ";
    out += std::to_string(*contentLength);
    out += "\r\n";
  } else if (!mode.http10) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!mode.keepAlive)
    out += "Connection: close\r\n";
  else if (mode.http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

void appendChunk(std::string& out, std::string_view bytes) {
  // An empty chunk would be written as "0\r\n\r\n", which is kLastChunk and would end the body
  // early.
  if (bytes.empty()) return;
  char size[24];
  // The size is in hex: 26 bytes are announced as "1a".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  out.append(size, static_cast<size_t>(n));
  out.append(bytes);
  out += "\r\n";
}

std::string refusal(int status) {
  std::string body = "<html><body><h2>" + std::to_string(status) + " " + reasonText(status) + "</h2></body></html>\n";
  HttpResponseSink::Headers headers = {{"Content-Type", "text/html;charset=utf-8"}};
  if (status == 426) headers.emplace_back("Sec-WebSocket-Version", "13");
  return responseHead(status, headers, body.size(), {false, false}) + body;
}

}  // namespace brelvox::http
