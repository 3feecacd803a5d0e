#include "api/spotify/SpotifyRecord.h"

#include <algorithm>
#include <stdexcept>

#include "api/PlayerStateRecord.h"

namespace brelvox::spotify {

namespace {

Json idleRecord(const std::string& title, int64_t nowMillis) {
  Json r = record::makeErrorRecord(title, nowMillis, "Spotify");
  r.erase("error");
  return r;
}

// The result points into obj and is valid only while obj lives unchanged. A missing key, a value
// that is no array and an empty array all give null.
const Json* firstOf(const Json& obj, const char* key) {
  const Json* list = json::find(obj, key);
  if (!list || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

}  // namespace

// 215999 ms gives 215 s. A float holds whole numbers exactly only up to 16777216, so beyond about
// 4.6 hours the milliseconds are rounded before the division.
int64_t toSeconds(int64_t millis) { return static_cast<int64_t>(static_cast<float>(millis) / 1000.0f); }

std::optional<std::string> coverAddress(const Json& track) {
  const Json* album = json::find(track, "album");
  const Json* image = album ? firstOf(*album, "images") : nullptr;
  const Json* url = image ? json::find(*image, "url") : nullptr;
  if (!url || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

Json playbackRecord(const Json& playback, const Json& track, int64_t nowMillis) {
  const Json* artist = firstOf(track, "artists");
  if (!artist) throw std::runtime_error("the track has no artists");
  Json r = Json::object();
  if (auto cover = coverAddress(track)) r["artwork"] = *cover;
  r["artist"] = json::getString(*artist, "name");
  r["title"] = json::getString(track, "name");
  r["playerState"] = json::getBool(playback, "is_playing", false) ? 1 : 0;
  // The duration comes from the playback's own item, not from the track passed in; without an item
  // it is 0.
  const Json* item = json::find(playback, "item");
  r["duration"] = toSeconds(item ? json::getInt(*item, "duration_ms", 0) : 0);
  r["position"] = toSeconds(json::getInt(playback, "progress_ms", 0));
  if (const Json* device = json::find(playback, "device"))
    if (const Json* volume = json::find(*device, "volume_percent"); volume && json::readInt(*volume))
      r["volume"] = *json::readInt(*volume);
  const Json* repeat = json::find(playback, "repeat_state");
  // Anything but the exact string "off" counts as repeating, including a missing field.
  r["repeat"] = !(repeat && repeat->is_string() && repeat->get<std::string>() == "off");
  if (const Json* shuffle = json::find(playback, "shuffle_state"); shuffle && shuffle->is_boolean())
    r["shuffle"] = shuffle->get<bool>();
  r["lastStateFetch"] = nowMillis;
  return r;
}

Json notPlayingRecord(int64_t nowMillis) { return idleRecord("Not Playing", nowMillis); }

Json authorisationRecord(int64_t nowMillis) {
  return record::makeErrorRecord("press play to authenticate", nowMillis, "Spotify");
}

Json credentialsRecord(const std::string& problem, int64_t nowMillis) {
  return record::makeErrorRecord(problem, nowMillis, "Spotify");
}

Json noAnswerRecord(const std::string& failure, int64_t nowMillis) {
  return record::makeErrorRecord("The service did not answer (" + failure + ")", nowMillis, "Spotify");
}

Json rateLimitedRecord(int64_t millisLeft, int64_t nowMillis) {
  // Rounds up so the wait is not understated: 1001 ms shows 2 s, and zero or a negative remainder
  // shows 1 s.
  const int64_t seconds = std::max<int64_t>(1, (millisLeft + 999) / 1000);
  return record::makeErrorRecord("Spotify asks to wait: trying again in " + std::to_string(seconds) + " s", nowMillis,
                                 "Spotify");
}

}  // namespace brelvox::spotify
