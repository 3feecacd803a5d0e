/*
 * Reads the first artist's name, checking for a non-empty array because front() on an empty one is
 * undefined.
 */
#include "api/spotify/SpotifyTrack.h"

namespace brelvox {

std::string SpotifyTrack::getArtist() const {
  const Json* artists = json::find(track_, "artists");
  if (!artists || !artists->is_array() || artists->empty()) return {};
  return json::getString(artists->front(), "name");
}

}  // namespace brelvox
