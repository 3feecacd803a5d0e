// The Web API's answers as the Spotify backend reads them: a playback state, with the track under its
// "item" or, when the input has a second NUL-separated part, a separately fetched track.
#include "FuzzInput.h"
#include "api/spotify/SpotifyRecord.h"
#include "api/spotify/SpotifyTrack.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::splitParts(fuzz::asText(data, size), 2);
  std::optional<Json> playback = json::parse(parts[0]);
  if (!playback) return 0;
  const Json* item = json::find(*playback, "item");
  Json track = json::parse(parts[1]).value_or(item ? *item : Json());
  spotify::coverAddress(track);
  SpotifyTrack(track).getArtist();
  try {
    fuzz::printed(spotify::playbackRecord(*playback, track, 1700000000000));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
