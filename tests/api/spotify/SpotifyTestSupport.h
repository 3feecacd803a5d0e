/*
 * Common ground for tests of SpotifyRemote: a fake service, settings, a host and a clock that
 * moves only when told, with sample answers to script. Store the tokens with authorised() before
 * calling make(), because a remote made without them does not pick them up later.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/spotify/SpotifyRemote.h"
#include "platform/Clock.h"
#include "platform/json/Settings.h"
#include "support/FakeApplication.h"
#include "support/FakeSpotify.h"

namespace brelvox::test {

// Past the pause after a failed token refresh.
constexpr int64_t kRefreshPauseMs = 2001;

class SpotifyManualClock {
 public:
  // The returned function points back at this object, which must therefore outlive every remote
  // using it. The value is atomic, so other threads may read it while a test advances it.
  Clock clock() {
    return [this] { return now.load(); };
  }
  void advance(int64_t ms) { now += ms; }
  std::atomic<int64_t> now{1700000000000};
};

inline Json sampleTrack(const std::string& id = "t1", const std::string& name = "Song") {
  return Json{{"id", id},
              {"name", name},
              {"uri", "spotify:track:" + id},
              {"artists", Json::array({{{"name", "Ann"}}, {{"name", "Bo"}}})},
              {"album", {{"name", "Album"}, {"images", Json::array({{{"url", "http://covers/" + id + ".png"}}})}}}};
}

// Both times end one millisecond short of a full second, so rounding (66 and 216) would show
// against cutting (65 and 215).
inline Json samplePlayback(const std::string& id = "t1") {
  return Json{{"is_playing", true},
              {"progress_ms", 65999},
              {"repeat_state", "off"},
              {"shuffle_state", true},
              {"device", {{"id", "d1"}, {"volume_percent", 40}}},
              {"item", {{"id", id}, {"duration_ms", 215999}}}};
}

class SpotifyFixture : public ::testing::Test {
 protected:
  std::shared_ptr<SpotifyRemote> make() {
    return std::make_shared<SpotifyRemote>(settings, host, spotify.config(), clock.clock());
  }
  // Tokens the service accepts, stored as a past authorisation left them.
  void authorised(int64_t expiresAt) {
    spotify.setValidTokens("access-0", "refresh-0");
    settings.put("spotifyAccessToken", "access-0");
    settings.put("spotifyRefreshToken", "refresh-0");
    settings.put("spotifyTokenExpiresAt", expiresAt);
  }
  int64_t hoursAhead(int hours) const { return clock.now + hours * 3600000LL; }

  SpotifyManualClock clock;
  FakeSpotify spotify;
  Settings settings;
  FakeApplication host;
};

}  // namespace brelvox::test
