#pragma once
// Caps on what properties a member can make the relay hold and send on: each entry (key and compact
// value) and all of a channel's or a session's entries together. A channel's whole set stays far
// under a connection's send queue (16 MiB), so the handshake answer that carries it always fits.

#include <cstddef>
#include <stdexcept>

namespace zephlink {

struct PropertyLimits {
  static constexpr size_t kMaxEntryBytes = 64 * 1024;
  static constexpr size_t kMaxChannelBytes = 1024 * 1024;
  static constexpr size_t kMaxSessionBytes = 256 * 1024;
};

// A change refused by a cap; its text says which, for the sender.
class PropertyRefused : public std::length_error {
 public:
  using std::length_error::length_error;
};

}  // namespace zephlink
