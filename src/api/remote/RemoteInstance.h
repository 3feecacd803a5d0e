#pragma once
// The addresses and records of the remote-instance backend: another instance's event websocket and
// cover path, the song key that makes the cover address change with the song, and the records made
// here for a connection that is missing, failed or closed.

#include <cstdint>
#include <optional>
#include <string>

#include "api/MusicPlayerRemote.h"

namespace brelvox::remote {

constexpr int kDefaultPort = 6123;

// A host name, an IPv4 address or a bracketed IPv6 address: nothing that could add a port, a path or
// a user to the addresses built from it.
bool isPlainHost(const std::string& host);

// Whether the host names this computer: "localhost", a loopback address, this computer's host name
// (also with ".local") or an address of one of its interfaces. Asks no name service.
bool isThisComputer(const std::string& host);

// "ws://" + host + ":" + port + "/events/"; throws std::invalid_argument for a host that is not plain.
std::string eventsUrl(const std::string& host, int port = kDefaultPort);
// "http://" + host + ":" + port + "/artwork.png?rnd=" + the form-encoded song key.
std::string artworkAddress(const std::string& host, int port, const std::string& songKey);

// The record's "artist" and "title" ("unknown" when absent) joined by one space; empty without a record.
std::string songKey(const PlayerState& record);
// URL encoding of UTF-8 text with every space as "+".
std::string formUrlEncode(const std::string& text);

// artist "ERROR", the title (left out when absent or empty), all numbers 0, flags false, the time; with
// error, also "error" true.
Json connectionRecord(const std::optional<std::string>& title, int64_t nowMillis, bool error);

}  // namespace brelvox::remote
