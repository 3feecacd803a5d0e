/*
 * Keeps one process-wide table of stored bytes per address and lets a property change grow an
 * object only within the room its address has left. A change first reserves room, then runs with
 * its total cap lowered to match, then returns what it did not use. The caller's Charges record
 * the same growth per owner, so a later shrink or the owner's end can take it out of the table
 * again. The table has a lock of its own; the object's size before and after is only meaningful
 * while the caller lets no other change in.
 */
#include "zephlink/PropertyLedger.h"

#include <algorithm>
#include <mutex>

namespace zephlink {

namespace {

struct Ledger {
  std::mutex mutex;
  std::map<std::string, size_t> stored;

  // Up to most bytes of the room address has left, counted as stored until settled.
  size_t reserve(const std::string& address, size_t most) {
    std::lock_guard lock(mutex);
    size_t& held = stored[address];
    // The inner min keeps the subtraction from wrapping below zero. With 15 MiB held and 2 MiB
    // asked for, 1 MiB is granted; at 16 MiB the grant is 0.
    size_t granted = std::min(most, PropertyLedger::kMaxBytesPerAddress - std::min(held, PropertyLedger::kMaxBytesPerAddress));
    held += granted;
    return granted;
  }
  void release(const std::string& address, size_t bytes) {
    std::lock_guard lock(mutex);
    auto it = stored.find(address);
    if (it == stored.end()) return;
    it->second -= std::min(bytes, it->second);
    // Runs for a release of 0 bytes too, which removes the empty entry that a reservation of
    // nothing leaves behind.
    if (it->second == 0) stored.erase(it);
  }
};

// Never destroyed: channels and sessions kept in other statics give their bytes back as they go at exit.
Ledger& ledger() {
  static auto* l = new Ledger;
  return *l;
}

void charge(PropertyLedger::Charges& charges, const std::string& address, size_t bytes) {
  if (bytes > 0) charges[address] += bytes;
}

// Takes bytes off the charges, address's first, and gives them back.
void giveBack(PropertyLedger::Charges& charges, const std::optional<std::string>& address, size_t bytes) {
  // Lowers the outer bytes by what it took and returns the next iterator, because erase
  // invalidates the one passed in.
  auto takeFrom = [&](PropertyLedger::Charges::iterator it) {
    size_t taken = std::min(bytes, it->second);
    it->second -= taken;
    bytes -= taken;
    ledger().release(it->first, taken);
    return it->second == 0 ? charges.erase(it) : std::next(it);
  };
  if (address)
    if (auto own = charges.find(*address); own != charges.end()) takeFrom(own);
  for (auto it = charges.begin(); bytes > 0 && it != charges.end();) it = takeFrom(it);
}

}  // namespace

std::optional<std::string> PropertyLedger::put(SharedJsonObject& object, const std::string& key,
                                               const std::function<Json(const Json*)>& make,
                                               const PropertyBounds& bounds, const std::optional<std::string>& address,
                                               Charges& charges) {
  const size_t before = object.byteSize();
  PropertyBounds bounded = bounds;
  size_t reserved = 0;
  if (address) {
    // Reserving before the change makes concurrent changes for the same address on other objects
    // see this room as taken.
    reserved = ledger().reserve(*address, bounds.maxTotalBytes);
    // An object of 200 KiB whose address gets 50 KiB may grow to 250 KiB, even under a cap of 1
    // MiB.
    bounded.maxTotalBytes = std::min(bounds.maxTotalBytes, before + reserved);
  }
  auto refused = object.putBounded(key, make, bounded);
  const size_t after = object.byteSize();
  if (address) {
    // A refused or shrinking change has grown by 0, so its whole reservation goes back.
    const size_t grown = after > before ? after - before : 0;
    ledger().release(*address, reserved - std::min(reserved, grown));
    charge(charges, *address, grown);
  }
  if (after < before) giveBack(charges, address, before - after);
  // Matches the start of putBounded's total-size refusal, so the two wordings must change
  // together. The address is blamed only when its room, not the object's own cap, set the bound.
  if (refused && bounded.maxTotalBytes < bounds.maxTotalBytes && refused->starts_with("the properties would take"))
    return "the properties stored for " + *address + " would pass " + std::to_string(kMaxBytesPerAddress) + " bytes";
  return refused;
}

void PropertyLedger::shrunk(size_t before, size_t after, const std::optional<std::string>& address, Charges& charges) {
  if (after < before) giveBack(charges, address, before - after);
}

void PropertyLedger::releaseAll(Charges& charges) {
  for (const auto& [address, bytes] : charges) ledger().release(address, bytes);
  // Clearing makes a second call give nothing back twice.
  charges.clear();
}

size_t PropertyLedger::storedBy(const std::string& address) {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  auto it = l.stored.find(address);
  return it == l.stored.end() ? 0 : it->second;
}

}  // namespace zephlink
