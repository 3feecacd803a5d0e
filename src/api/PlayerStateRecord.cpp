/*
 * Builds error records, judges a record's age and keeps a backend's latest record. getOrFetch ties
 * these together: it hands out the kept record while isFresh accepts it and otherwise lets one
 * caller at a time fetch the next.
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
  // The stamp makes an error record count as fresh too, so a failing player is not asked again at
  // once.
  r["lastStateFetch"] = nowMillis;
  r["error"] = true;
  return r;
}

bool isFresh(const Json& record, int64_t nowMillis) {
  // A record fetched at 1000 is fresh at 1500 and stale at 1501.
  return nowMillis - json::getInt(record, "lastStateFetch", 0) < 501;
}

int clampVolume(int volume) { return std::clamp(volume, 0, 100); }

std::optional<int> volumeToSend(const PlayerState& kept, int requested) {
  int v = clampVolume(requested);
  // The request is clamped before comparing, so 130 against a kept 100 sends nothing.
  int64_t current = kept ? json::getInt(*kept, "volume", 0) : 0;
  if (current == v) return std::nullopt;
  return v;
}

bool isError(const Json& record) { return json::getBool(record, "error", false); }

}  // namespace brelvox::record

namespace brelvox {

KeptRecord::KeptRecord(Clock clock, PlayerState initial) : clock_(std::move(clock)), record_(std::move(initial)) {}

PlayerState KeptRecord::get() const { return record_.get(); }

void KeptRecord::set(PlayerState record) { record_.set(std::move(record)); }

void KeptRecord::set(Json record) { set(std::make_shared<const Json>(std::move(record))); }

PlayerState KeptRecord::getOrFetch(const std::function<Json()>& fetch) {
  auto current = get();
  if (current && record::isFresh(*current, clock_())) return current;
  std::lock_guard fetching(fetchMutex_);
  // Another caller may have stored a new record while this one waited for the mutex.
  current = get();
  if (current && record::isFresh(*current, clock_())) return current;
  // If fetch throws, the old record stays and the next caller tries again.
  auto next = std::make_shared<const Json>(fetch());
  set(next);
  return next;
}

}  // namespace brelvox
