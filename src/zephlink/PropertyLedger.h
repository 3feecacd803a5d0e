#pragma once
// Property bytes stored on behalf of each peer address, channel and session properties together: a
// peer may fill a channel's or a session's set, but not hundreds of them.
//
// An owner (a channel or a session) keeps its Charges, the bytes each address made it grow by, and
// makes its changes through put, one at a time under its own lock. What an owner shrinks by is given
// back to the address that changed it first, then to the others; what it still holds when it goes is
// given back with releaseAll.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "zephlink/PropertyLimits.h"
#include "zephlink/SharedJsonObject.h"

namespace zephlink {

class PropertyLedger {
 public:
  static constexpr size_t kMaxBytesPerAddress = size_t{16} * 1024 * 1024;
  using Charges = std::map<std::string, size_t>;

  PropertyLedger() = delete;

  // putBounded on object, its total bound lowered to what address may still store; the growth is
  // charged to address. No address: nothing is charged, though a shrink is still given back.
  static std::optional<std::string> put(SharedJsonObject& object, const std::string& key,
                                        const std::function<Json(const Json*)>& make, const PropertyBounds& bounds,
                                        const std::optional<std::string>& address, Charges& charges);
  // Gives back what object shrank by since before (a removal made without put).
  static void shrunk(size_t before, size_t after, const std::optional<std::string>& address, Charges& charges);
  static void releaseAll(Charges& charges);
  static size_t storedBy(const std::string& address);
};

}  // namespace zephlink
