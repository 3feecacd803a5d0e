#pragma once

#include <string>

#include "api/MusicPlayerTrack.h"
#include "platform/json/Json.h"

namespace brelvox {

// One track found by SpotifyRemote::searchLibrary: the Web API's track object; SpotifyRemote::enqueue
// adds its "uri" to the playback queue.
class SpotifyTrack : public MusicPlayerTrack {
 public:
  explicit SpotifyTrack(Json track) : track_(std::move(track)) {}

  // The name of the first artist (the empty text when there is none).
  std::string getArtist() const override;
  std::string getTitle() const override { return json::getString(track_, "name"); }
  std::string uri() const { return json::getString(track_, "uri"); }
  const Json& track() const { return track_; }

 private:
  Json track_;
};

}  // namespace brelvox
