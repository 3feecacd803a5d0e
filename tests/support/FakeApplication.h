#pragma once
// A stand-in for the application as remote sources see it: records every hub call in one list (in
// the order they arrive, from any thread) and forwards nothing but getArtwork to its FakePlayer.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Application.h"
#include "platform/json/Settings.h"
#include "support/FakePlayer.h"

namespace brelvox::test {

class FakeApplication : public Application {
 public:
  FakeApplication();

  // The last state message that getPlayerState returns (null: no poll yet).
  void setLastState(PlayerState state);
  void setLastState(Json state);

  // Calls as "play", "setVolume:40", "shuffle:true", "selectPlayer:mpd", "browseTo:http://...".
  std::vector<std::string> calls() const;
  void clearCalls();
  // Runs before a call is recorded; it may throw to make the call fail.
  std::function<void(const std::string& call)> beforeCall;
  // Runs after a call is recorded.
  std::function<void(const std::string& call)> afterCall;

  std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
  std::string host = "testhost";

  // Application
  void selectPlayer(const std::string& name) override { record("selectPlayer:" + name); }
  std::string hostname() const override { return host; }
  // PlayerHost
  Settings& settings() override { return settings_; }
  PlayerPtr currentPlayer() const override { return player; }
  bool isRunning() const override { return true; }
  void browseTo(const std::string& url) override { record("browseTo:" + url); }
  // MusicPlayerRemote: the hub
  void configure(QWidget*) override { record("configure"); }
  void enqueue(const TrackPtr&) override { record("enqueue"); }
  Artwork getArtwork() override { return player->getArtwork(); }
  PlayerState getPlayerState() override;
  void next() override { record("next"); }
  void pause() override { record("pause"); }
  void play() override { record("play"); }
  void previous() override { record("previous"); }
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override { record(on ? "repeat:true" : "repeat:false"); }
  void setShuffle(bool on) override { record(on ? "shuffle:true" : "shuffle:false"); }
  void setVolume(int volume) override { record("setVolume:" + std::to_string(volume)); }

 private:
  void record(const std::string& call);

  Settings settings_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  PlayerState lastState_;
};

}  // namespace brelvox::test
