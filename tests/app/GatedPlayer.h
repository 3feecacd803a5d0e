#pragma once
// The recording test backend, with the calls a test names held at a gate until the test opens it, so
// that a test can make the player slow to answer without a sleep.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "support/FakePlayer.h"

namespace brelvox::test {

class GatedPlayer : public FakePlayer {
 public:
  explicit GatedPlayer(std::set<std::string> gated) : gated_(std::move(gated)) {}
  ~GatedPlayer() override { open(); }

  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }
  // How many calls have reached the gate so far (held or let through).
  int arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // How many gated calls have returned.
  int passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }

  Artwork getArtwork() override {
    Gate gate(*this, "getArtwork");
    return FakePlayer::getArtwork();
  }
  void next() override {
    Gate gate(*this, "next");
    FakePlayer::next();
  }
  void previous() override {
    Gate gate(*this, "previous");
    FakePlayer::previous();
  }
  void setVolume(int volume) override {
    Gate gate(*this, "setVolume");
    FakePlayer::setVolume(volume);
  }

 private:
  // Holds a gated call up to a bound, so that a fault in the code under test fails the test instead
  // of hanging it.
  struct Gate {
    Gate(GatedPlayer& p, const std::string& call) : player(p), held(p.gated_.count(call) > 0) {
      if (!held) return;
      std::unique_lock lock(p.mutex_);
      ++p.arrived_;
      p.changed_.notify_all();
      p.changed_.wait_for(lock, std::chrono::seconds(20), [&] { return p.opened_; });
    }
    ~Gate() {
      if (!held) return;
      std::lock_guard lock(player.mutex_);
      ++player.passed_;
    }
    GatedPlayer& player;
    const bool held;
  };

  const std::set<std::string> gated_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  int arrived_ = 0;
  int passed_ = 0;
};

}  // namespace brelvox::test
