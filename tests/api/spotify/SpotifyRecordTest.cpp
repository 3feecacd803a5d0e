/*
 * Checks how the service's playback and track objects become the flat record that players show,
 * without any network. Most cases patch the sample objects and compare single keys of the result;
 * the full dumps pin the order of the keys as well. The idle records, the conversion to seconds
 * and the reading of a track are covered at the end.
 */
#include "api/spotify/SpotifyRecord.h"

#include <gtest/gtest.h>

#include "api/spotify/SpotifyTestSupport.h"
#include "api/spotify/SpotifyTrack.h"

namespace brelvox {
namespace {

using test::samplePlayback;
using test::sampleTrack;

TEST(SpotifyRecord, PlaybackRecordHoldsTheKeysInOrder) {
  EXPECT_EQ(spotify::playbackRecord(samplePlayback(), sampleTrack(), 5).dump(),
            R"({"artwork":"http://covers/t1.png","artist":"Ann","title":"Song","playerState":1,"duration":215,)"
            R"("position":65,"volume":40,"repeat":false,"shuffle":true,"lastStateFetch":5})");
}

TEST(SpotifyRecord, ServiceValuesMapAsTheRulesSay) {
  struct Case {
    const char* name;
    // The patches follow JSON merge patch, where null removes a key: {"repeat_state", nullptr}
    // means that the service left the field out.
    Json playbackPatch;
    Json trackPatch;
    Json expectedPatch;  // keys with their expected value; null: the key is absent
  };
  // Missing values are not all treated alike: a missing repeat state counts as on, while a missing
  // shuffle state, volume or image leaves its key out of the record.
  const std::vector<Case> cases = {
      {"repeat track counts as on", {{"repeat_state", "track"}}, {}, {{"repeat", true}}},
      {"repeat context counts as on", {{"repeat_state", "context"}}, {}, {{"repeat", true}}},
      {"repeat missing counts as on", {{"repeat_state", nullptr}}, {}, {{"repeat", true}}},
      {"paused", {{"is_playing", false}}, {}, {{"playerState", 0}}},
      {"progress below a second", {{"progress_ms", 999}}, {}, {{"position", 0}}},
      {"no volume from the device", {{"device", {{"id", "d1"}, {"volume_percent", nullptr}}}}, {}, {{"volume", nullptr}}},
      {"no device", {{"device", nullptr}}, {}, {{"volume", nullptr}}},
      {"no shuffle state", {{"shuffle_state", nullptr}}, {}, {{"shuffle", nullptr}}},
      {"album without images", {}, {{"album", {{"images", Json::array()}}}}, {{"artwork", nullptr}}},
      {"no album", {}, {{"album", nullptr}}, {{"artwork", nullptr}}},
      {"first image without address", {}, {{"album", {{"images", Json::array({Json::object()})}}}}, {{"artwork", nullptr}}},
  };
  for (const auto& c : cases) {
    Json playback = samplePlayback();
    // An empty {} in the table makes a null Json, not an object. Merging a null patch would
    // replace the whole sample with null, so it is skipped.
    if (c.playbackPatch.is_object()) playback.merge_patch(c.playbackPatch);
    Json track = sampleTrack();
    if (c.trackPatch.is_object()) track.merge_patch(c.trackPatch);
    Json record = spotify::playbackRecord(playback, track, 5);
    for (auto& [key, value] : c.expectedPatch.items()) {
      // The fallback Json() turns a key that is wrongly missing into a mismatch with the expected
      // value instead of an exception.
      if (value.is_null())
        EXPECT_FALSE(record.contains(key)) << c.name;
      else
        EXPECT_EQ(record.value(key, Json()), value) << c.name;
    }
  }
}

TEST(SpotifyRecord, TrackWithoutArtistsIsAFailure) {
  Json track = sampleTrack();
  track["artists"] = Json::array();
  // No record with a blank artist is made; the caller has to handle the exception.
  EXPECT_THROW(spotify::playbackRecord(samplePlayback(), track, 5), std::runtime_error);
}

TEST(SpotifyRecord, IdleRecordsAndSeconds) {
  EXPECT_EQ(spotify::notPlayingRecord(7).dump(),
            R"({"artist":"Spotify","title":"Not Playing","playerState":0,"duration":0,"position":0,"volume":0,)"
            R"("repeat":false,"shuffle":false,"lastStateFetch":7})");
  EXPECT_EQ(spotify::authorisationRecord(7).dump(),
            R"({"artist":"Spotify","title":"press play to authenticate","playerState":0,"duration":0,"position":0,)"
            R"("volume":0,"repeat":false,"shuffle":false,"lastStateFetch":7,"error":true})");
  // Fractions are cut off, not rounded: 215999 / 1000 gives 215.
  EXPECT_EQ(spotify::toSeconds(215999), 215);
  EXPECT_EQ(spotify::toSeconds(999), 0);
  EXPECT_EQ(spotify::toSeconds(1000), 1);
}

TEST(SpotifyRecord, TrackReadsFirstArtistAndName) {
  SpotifyTrack track(sampleTrack("x", "Name"));
  EXPECT_EQ(track.getArtist(), "Ann");
  EXPECT_EQ(track.getTitle(), "Name");
  EXPECT_EQ(track.uri(), "spotify:track:x");
  // Unlike playbackRecord(), the track itself accepts missing artists and gives an empty name.
  EXPECT_EQ(SpotifyTrack(Json{{"name", "Lone"}}).getArtist(), "");
}

}  // namespace
}  // namespace brelvox
