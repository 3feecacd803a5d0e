#pragma once

#include <string>

#include "api/MusicPlayerTrack.h"

namespace brelvox {

// One song found by MPDRemote::searchLibrary; file is the song's name in the server's database, which
// MPDRemote::enqueue adds to the queue.
class MPDMusicTrack : public MusicPlayerTrack {
 public:
  MPDMusicTrack(std::string artist, std::string title, std::string file)
      : artist_(std::move(artist)), title_(std::move(title)), file_(std::move(file)) {}

  std::string getArtist() const override { return artist_; }
  std::string getTitle() const override { return title_; }
  const std::string& file() const { return file_; }

 private:
  std::string artist_;
  std::string title_;
  std::string file_;
};

}  // namespace brelvox
