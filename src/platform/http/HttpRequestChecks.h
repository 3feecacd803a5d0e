#pragma once
// Checks of a request head that civetweb lets through: framing a second parser could read another
// way, and websocket handshakes a server must refuse.

#include <optional>

#include "platform/http/HttpServerRequest.h"

namespace brelvox::http {

// Both Content-Length and Transfer-Encoding, two lengths, a length that is no number, or a transfer
// coding other than chunked: a proxy in front could split the stream elsewhere than civetweb does.
bool hasAmbiguousFraming(const HttpServerRequest& request);

bool isWebSocketUpgrade(const HttpServerRequest& request);

// The status to refuse a websocket handshake with: 400 for a key that is not 16 bytes in base64, 426
// for a version other than 13, 403 for an Origin that is not http(s) naming the host the request was
// sent to ("null" and other schemes included). No Origin (programs, tools) passes.
std::optional<int> handshakeRefusal(const HttpServerRequest& request);

}  // namespace brelvox::http
