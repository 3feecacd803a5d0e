#pragma once
// The command hub and the poll loop over a recording test backend, with no window: what they would
// show is recorded, what they publish is kept, the clock is the test's and passes are driven by hand.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/CommandHub.h"
#include "app/PollLoop.h"
#include "app/GatedPlayer.h"
#include "support/FakePlayer.h"
#include "support/Wait.h"

namespace brelvox::test {

class RecordingView : public HubView {
 public:
  void showVolume(int value) override { volume_ = value; }
  void showFadeLevel(int value) override { fadeLevel_ = value; }
  void showArtwork(const Artwork& art) override {
    std::lock_guard lock(mutex_);
    artworks_.push_back(art);
  }
  void showPass(const PassView& pass) override {
    std::lock_guard lock(mutex_);
    passes_.push_back(pass);
  }
  int volume() const { return volume_; }
  int fadeLevel() const { return fadeLevel_; }
  std::vector<Artwork> artworks() const {
    std::lock_guard lock(mutex_);
    return artworks_;
  }
  std::vector<PassView> passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }

 private:
  std::atomic<int> volume_{0};
  std::atomic<int> fadeLevel_{0};
  mutable std::mutex mutex_;
  std::vector<Artwork> artworks_;
  std::vector<PassView> passes_;
};

class RecordingAudience : public StateAudience {
 public:
  void publishState(const PlayerState& message) override {
    std::lock_guard lock(mutex_);
    published_.push_back(message);
  }
  int webSocketCount() const override { return 0; }
  int relayConnectionCount() const override { return 0; }
  std::vector<std::string> enabledControllerNames() const override { return {}; }
  std::vector<PlayerState> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PlayerState> published_;
};

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_unique<Settings>(Json::object());
    options.startPollLoop = false;
    options.startMdns = false;
    options.fadeSettleMs = 300;
    // Long enough for a cover that is at hand to come on a busy machine.
    options.coverWaitMs = 10'000;
    options.clock = [this] { return clockMillis.load(); };
    hub = std::make_unique<CommandHub>(*settings, options, "testhost");
    hub->setView(&view);
    loop = std::make_unique<PollLoop>(*hub, audience, options);
    player = std::make_shared<FakePlayer>();
    CommandHub::setMusicPlayerRemote(player);
  }

  void TearDown() override {
    hub->beginShutdown();
    loop.reset();
    TaskRunner::shared().waitIdle(options.fadeSettleMs + 2000);
    hub.reset();
    CommandHub::setMusicPlayerRemote(nullptr);
  }

  // Lets every command handed to the hub so far reach the player.
  void settle() { ASSERT_TRUE(hub->waitIdle(5000)); }
  // One poll pass, and what it handed to the hub.
  void poll() {
    loop->pollOnce();
    settle();
  }

  void setPlayerVolume(int v) { player->update({{"volume", v}}); }
  void setPlaying(bool playing) { player->update({{"playerState", playing ? 1 : 0}}); }

  std::atomic<int64_t> clockMillis{1'000'000};
  BrelvoxOptions options;
  std::unique_ptr<Settings> settings;
  RecordingView view;
  RecordingAudience audience;
  std::unique_ptr<CommandHub> hub;
  std::unique_ptr<PollLoop> loop;
  std::shared_ptr<FakePlayer> player;
};

}  // namespace brelvox::test
