#pragma once
// A test backend that records every call and answers with a record the test sets.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/MusicPlayerRemote.h"
#include "api/PlayerStateRecord.h"

namespace brelvox::test {

class FakePlayer : public MusicPlayerRemote {
 public:
  FakePlayer();

  // The record getPlayerState returns (null: none yet).
  void setState(Json state);
  void clearState();
  void setArtwork(Artwork art);
  // Merges fields into the current record, keeping the others.
  void update(const Json& fields);

  std::vector<std::string> calls() const;
  std::vector<int> volumes() const;
  int count(const std::string& call) const;
  void clearCalls();

  void configure(QWidget*) override { record("configure"); }
  void enqueue(const TrackPtr& track) override;
  Artwork getArtwork() override;
  PlayerState getPlayerState() override;
  void next() override { record("next"); }
  void pause() override;
  void play() override;
  void previous() override { record("previous"); }
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override { record(on ? "repeat:true" : "repeat:false"); }
  void setShuffle(bool on) override { record(on ? "shuffle:true" : "shuffle:false"); }
  void setVolume(int volume) override;

  // When true, play and pause change "playerState" and setVolume changes "volume" in the record.
  std::atomic<bool> followCommands{true};
  std::vector<TrackPtr> searchResults;
  std::vector<TrackPtr> enqueued;

 private:
  void record(std::string call);
  void setField(const char* key, Json value);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> volumes_;
  PlayerState state_;
  Artwork artwork_;
};

// A plain search result.
class FakeTrack : public MusicPlayerTrack {
 public:
  FakeTrack(std::string artist, std::string title) : artist_(std::move(artist)), title_(std::move(title)) {}
  std::string getArtist() const override { return artist_; }
  std::string getTitle() const override { return title_; }

 private:
  std::string artist_, title_;
};

}  // namespace brelvox::test
