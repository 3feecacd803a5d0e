#pragma once
// Caps on what properties a member can make the relay hold and send on: each entry (key and compact
// value), all of a channel's or a session's entries together, their number and their nesting. A
// channel's whole set stays far under a connection's send queue (16 MiB), so the handshake answer that
// carries it always fits.
//
// Every message and answer that carries a value must stay readable by the bounded parser that every
// receiver uses. The deepest place a value is put is a session's entry in the channel list page
// (answer > "channels" > channel > "members" > member > "properties" > value: 6 levels above it), so a
// value may nest 16 levels less than the parser takes, which leaves room for a wrapper or two. The count
// stays a tenth of the keys an object may have.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/json/Json.h"

namespace zephlink {

struct PropertyBounds {
  size_t maxEntryBytes;
  size_t maxTotalBytes;
  size_t maxEntries;
  int maxValueDepth;
};

struct PropertyLimits {
  static constexpr size_t kMaxEntryBytes = 64 * 1024;
  static constexpr size_t kMaxChannelBytes = 1024 * 1024;
  static constexpr size_t kMaxSessionBytes = 256 * 1024;
  static constexpr size_t kMaxEntries = 1000;
  static constexpr int kMaxValueDepth = brelvox::json::kMaxDepth - 16;
  static_assert(kMaxEntries * 10 <= brelvox::json::kMaxKeysPerObject);

  static constexpr PropertyBounds kChannel{kMaxEntryBytes, kMaxChannelBytes, kMaxEntries, kMaxValueDepth};
  static constexpr PropertyBounds kSession{kMaxEntryBytes, kMaxSessionBytes, kMaxEntries, kMaxValueDepth};
};

// A change refused by a cap; its text says which, for the sender.
class PropertyRefused : public std::length_error {
 public:
  using std::length_error::length_error;
};

// The one answer to a message whose changes were refused: the first reason, and how many more.
inline std::string refusalSummary(const std::string& first, size_t refused) {
  return refused > 1 ? first + " (and " + std::to_string(refused - 1) + " more changes refused)" : first;
}

}  // namespace zephlink
