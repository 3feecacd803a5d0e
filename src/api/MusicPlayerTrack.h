#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvox {

// One search result. Each backend that searches derives its own track type carrying what its enqueue
// needs; everything else reads only artist and title, never absent (the empty text when unknown).
class MusicPlayerTrack {
 public:
  virtual ~MusicPlayerTrack() = default;
  virtual std::string getArtist() const = 0;
  virtual std::string getTitle() const = 0;
};

using TrackPtr = std::shared_ptr<const MusicPlayerTrack>;
// nullopt is "no collection": a backend without a library. Callers treat it like an empty result.
using TrackList = std::optional<std::vector<TrackPtr>>;

}  // namespace brelvox
