#pragma once
// The addresses and records of the remote-instance backend: another instance's event websocket and
// cover path, the song key that makes the cover address change with the song, and the records made
// here for a connection that is missing, failed or closed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/MusicPlayerRemote.h"

namespace brelvox::remote {

constexpr int kDefaultPort = 6123;

// A host name, an IPv4 address or a bracketed IPv6 address: nothing that could add a port, a path or
// a user to the addresses built from it.
bool isPlainHost(const std::string& host);

// Whether the host names this computer: "localhost", a loopback address, this computer's host name
// (also with ".local") or an address of one of its interfaces. Asks no name service.
bool isThisComputer(const std::string& host);

// The addresses a host name resolves to, as text ("127.0.0.1", "::1"); none when it resolves to none.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system's resolver (hosts file, then the name service), waited for up to timeoutMs; a lookup
// still running then gives none and ends on its own.
HostResolver systemResolver(int64_t timeoutMs);
// Whether the host is this computer by its text or by any address it resolves to: a name the hosts
// file gives 127.0.0.1 is this computer as much as "localhost" is.
bool resolvesToThisComputer(const std::string& host, const HostResolver& resolve);

// "ws://" + host + ":" + port + "/events/"; throws std::invalid_argument for a host that is not plain.
std::string eventsUrl(const std::string& host, int port = kDefaultPort);
// "http://" + host + ":" + port + "/artwork.png?rnd=" + the form-encoded song key.
std::string artworkAddress(const std::string& host, int port, const std::string& songKey);

// The record's "artist" and "title" ("unknown" when absent) joined by one space; empty without a record.
std::string songKey(const PlayerState& record);

// What a cover belongs to: the other instance's "artworkStamp" (it changes with every cover it hands
// out) as digits, else the song key of an instance that sends none; and the connection the message came
// on, since an instance started again counts its stamps from the beginning.
struct CoverKey {
  uint64_t connection = 0;
  std::string text;
  bool operator==(const CoverKey&) const = default;
};
CoverKey coverKey(const Json& message, uint64_t connection);

// Whether the later message shows something the earlier one did not: any key but the position and the
// time of the fetch, which change every second.
bool changesWhatIsShown(const PlayerState& before, const Json& after);

// The cover at the address, scaled to 256 x 256, fetched within the cover deadline; null on failure.
Artwork fetchCover(const std::string& address);
// URL encoding of UTF-8 text with every space as "+".
std::string formUrlEncode(const std::string& text);

// artist "ERROR", the title (left out when absent or empty), all numbers 0, flags false, the time; with
// error, also "error" true.
Json connectionRecord(const std::optional<std::string>& title, int64_t nowMillis, bool error);

}  // namespace brelvox::remote
