/*
 * Builds player-state records and keeps a backend's latest one. A kept record is reused while it
 * is recent and the process-wide command counter still equals the value stored with it. Otherwise
 * getOrFetch lets one caller at a time ask the player and replaces the record.
 */
#include "api/PlayerStateRecord.h"

#include <algorithm>

namespace brelvox::record {

Json makeErrorRecord(const std::string& title, int64_t nowMillis, const std::string& artist) {
  Json r = Json::object();
  r["artist"] = artist;
  r["title"] = title;
  r["playerState"] = 0;
  r["duration"] = 0;
  r["position"] = 0;
  r["volume"] = 0;
  r["repeat"] = false;
  r["shuffle"] = false;
  r["lastStateFetch"] = nowMillis;
  r["error"] = true;
  return r;
}

bool isFresh(const Json& record, int64_t nowMillis) {
  // Fetched at 1000, a record is fresh at 1500 (difference 500) and stale at 1501.
  return nowMillis - json::getInt(record, "lastStateFetch", 0) < 501;
}

int clampVolume(int volume) { return std::clamp(volume, 0, 100); }

std::optional<int> volumeToSend(const PlayerState& kept, int requested) {
  int v = clampVolume(requested);
  int64_t current = kept ? json::getInt(*kept, "volume", 0) : 0;
  if (current == v) return std::nullopt;
  return v;
}

bool isError(const Json& record) { return json::getBool(record, "error", false); }

}  // namespace brelvox::record

namespace brelvox {

namespace {
std::atomic<uint64_t> commandGeneration{0};
}  // namespace

void expireKeptRecords() { ++commandGeneration; }

KeptRecord::KeptRecord(Clock clock, PlayerState initial)
    : clock_(std::move(clock)), generation_(commandGeneration.load()), record_(std::move(initial)) {}

PlayerState KeptRecord::get() const { return record_.get(); }

void KeptRecord::set(PlayerState record) {
  generation_ = commandGeneration.load();
  record_.set(std::move(record));
}

void KeptRecord::set(Json record) { set(std::make_shared<const Json>(std::move(record))); }

bool KeptRecord::usable(const PlayerState& record) const {
  return record && record::isFresh(*record, clock_()) && generation_ == commandGeneration;
}

PlayerState KeptRecord::getOrFetch(const std::function<Json()>& fetch) {
  auto current = get();
  if (usable(current)) return current;
  std::lock_guard fetching(fetchMutex_);
  // Another caller may have finished a fetch while this one waited for the lock, so the record is
  // read and judged again.
  current = get();
  if (usable(current)) return current;
  // A command put to the player while this fetch runs leaves its answer stale.
  const uint64_t generation = commandGeneration;
  // If fetch throws, the old record and its generation stay. It runs under fetchMutex_, so it must
  // not call getOrFetch on this object.
  auto next = std::make_shared<const Json>(fetch());
  record_.set(next);
  generation_ = generation;
  return next;
}

}  // namespace brelvox
