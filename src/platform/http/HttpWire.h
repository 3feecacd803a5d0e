#pragma once
// The bytes of an HTTP/1.1 response as the server writes them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpServerResponse.h"

namespace brelvox::http {

struct ConnectionMode {
  bool keepAlive = true;
  bool http10 = false;  // the client spoke HTTP/1.0: no chunks, and keep-alive only when it asked
};

// Status line and headers up to the blank line; contentLength absent: chunked.
std::string responseHead(int status, const HttpResponseSink::Headers& headers, std::optional<size_t> contentLength,
                         ConnectionMode mode);
void appendChunk(std::string& out, std::string_view bytes);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A short error page that ends the connection: for requests that go no further than their head.
std::string refusal(int status);

}  // namespace brelvox::http
