/*
 * Plays back a record set by the test and logs the commands it gets, under one non-recursive
 * mutex. The record is an immutable shared object: a change builds a new one and swaps the
 * pointer, so a caller still holding the old one sees it unchanged. play, pause and setVolume log
 * first and then, while followCommands is set, change the record through setField and update.
 */
#include "support/FakePlayer.h"

#include <algorithm>

namespace brelvox::test {

FakePlayer::FakePlayer() {
  Json r = Json::object();
  r["artist"] = "Artist";
  r["title"] = "Title";
  r["playerState"] = 0;
  r["duration"] = 210;
  r["position"] = 65;
  r["volume"] = 50;
  r["repeat"] = false;
  r["shuffle"] = false;
  r["lastStateFetch"] = 0;
  state_ = std::make_shared<const Json>(std::move(r));
}

void FakePlayer::setState(Json state) {
  std::lock_guard lock(mutex_);
  state_ = std::make_shared<const Json>(std::move(state));
}

void FakePlayer::clearState() {
  std::lock_guard lock(mutex_);
  state_ = nullptr;
}

void FakePlayer::setArtwork(Artwork art) {
  std::lock_guard lock(mutex_);
  artwork_ = std::move(art);
}

void FakePlayer::update(const Json& fields) {
  std::lock_guard lock(mutex_);
  // With no record, the merge starts from an empty object, so an update after clearState leaves
  // just the given fields. A key's value is replaced whole, nested objects included.
  Json next = state_ ? *state_ : Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) next[it.key()] = it.value();
  state_ = std::make_shared<const Json>(std::move(next));
}

void FakePlayer::setField(const char* key, Json value) { update(Json{{key, std::move(value)}}); }

std::vector<std::string> FakePlayer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<int> FakePlayer::volumes() const {
  std::lock_guard lock(mutex_);
  return volumes_;
}

int FakePlayer::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

void FakePlayer::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  volumes_.clear();
}

void FakePlayer::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakePlayer::enqueue(const TrackPtr& track) {
  // record takes the mutex itself, so it must return before the lock below is taken.
  record("enqueue");
  std::lock_guard lock(mutex_);
  enqueued.push_back(track);
}

Artwork FakePlayer::getArtwork() {
  std::lock_guard lock(mutex_);
  return artwork_;
}

PlayerState FakePlayer::getPlayerState() {
  std::lock_guard lock(mutex_);
  return state_;
}

void FakePlayer::pause() {
  record("pause");
  if (followCommands) setField("playerState", 0);
}

void FakePlayer::play() {
  record("play");
  if (followCommands) setField("playerState", 1);
}

TrackList FakePlayer::searchLibrary(const std::string& text) {
  record("search:" + text);
  return searchResults;
}

void FakePlayer::setVolume(int volume) {
  // The log entry carries no number; the value goes to volumes_. setVolume(40) adds "setVolume" to
  // calls() and 40 to volumes().
  record("setVolume");
  {
    std::lock_guard lock(mutex_);
    volumes_.push_back(volume);
  }
  if (followCommands) setField("volume", volume);
}

}  // namespace brelvox::test
