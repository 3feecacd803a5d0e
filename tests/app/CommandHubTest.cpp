/*
 * Drives the hub through pauses, plays, skips and volume commands and checks the calls that reach
 * a recording player. A command only hands work to the hub's worker, so a test calls settle()
 * before it looks at the player; a fade outlives settle() and is waited for through
 * fadeDirection() returning to 0. The hub learns the player's volume and playing state from a poll
 * pass, which is why most tests set the player up, poll, and only then give a command.
 * clearCalls() separates the calls of the setup from those under test.
 */
#include <gmock/gmock.h>

#include "app/HubFixture.h"
#include "app/players/PlayerFactory.h"

namespace brelvox::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Counts from one end to the other with both ends included, upwards or downwards as the arguments
// demand: range(60, 1) gives the 60 values 60, 59, ..., 1 and range(0, 60) gives 61. Equal ends
// give a single value.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) v.push_back(i);
  return v;
}

class CommandHubTest : public HubFixture {
 protected:
  // Fades out, leaving the player paused at volume 1.
  void fadeOutFrom(int volume) {
    settings->put("fadeOut", true);
    setPlayerVolume(volume);
    setPlaying(true);
    // The hub has to see the volume and the playing state in a pass first; a pause given before
    // any pass sends nothing.
    poll();
    hub->pause();
    // The direction is also 0 before the worker has begun the fade, so the wait needs isFaded() as
    // well.
    ASSERT_TRUE(waitFor([&] { return hub->isFaded() && hub->fadeDirection() == 0; }));
    poll();
    ASSERT_FALSE(hub->isPlaying());
  }

  // A hub of its own over a player of its own, with steps slow enough to act in the middle of a fade.
  void restart(int fadeStepMs) {
    // The loop refers to the hub, so it goes first, and the hub is destroyed only once the shared
    // runner has no work left that could still use it.
    hub->beginShutdown();
    loop.reset();
    ASSERT_TRUE(TaskRunner::shared().waitIdle(options.fadeSettleMs + 5000));
    hub.reset();
    // Set before the hub and the loop are built, since both are handed the options in their
    // constructors.
    options.fadeStepMs = fadeStepMs;
    hub = std::make_unique<CommandHub>(*settings, options, "testhost");
    hub->setView(&view);
    loop = std::make_unique<PollLoop>(*hub, audience, options);
    player = std::make_shared<FakePlayer>();
    CommandHub::setMusicPlayerRemote(player);
  }
};

// One full round from 60: the fade out sends 60 down to 1 and then the pause, and the fade in
// sends the play and then 0 up to 60. Exact lists are compared, so a volume command that slipped
// in between, such as the 20 or the 10, would show up as an extra value.
TEST_F(CommandHubTest, PauseAndPlayFadeOutToOneAndBackInWithEveryCommandIgnoredMeanwhile) {
  settings->put("fadeOut", true);
  setPlayerVolume(60);
  setPlaying(true);
  poll();
  ASSERT_EQ(hub->preFadeSliderValue(), 60);
  player->clearCalls();

  testing::internal::CaptureStderr();
  hub->pause();
  // Returns while the fade is still running: it waits for the commands handed over, not for the
  // steps that follow, so the direction can be checked as -1 next.
  settle();
  EXPECT_EQ(hub->fadeDirection(), -1);
  hub->next();
  hub->play();
  hub->setVolume(20);
  ASSERT_TRUE(waitFor([&] { return hub->fadeDirection() == 0; }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Goint to fade out"));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(60, 1)));
  EXPECT_EQ(player->calls().back(), "pause");
  EXPECT_EQ(player->count("next"), 0);
  EXPECT_EQ(player->count("play"), 0);
  EXPECT_TRUE(hub->isFaded());
  EXPECT_FALSE(hub->assertedPlaybackState());
  EXPECT_EQ(hub->preFadeSliderValue(), 60) << "the fade level keeps the volume to return to";

  player->clearCalls();
  testing::internal::CaptureStderr();
  hub->play();
  settle();
  EXPECT_EQ(player->calls().front(), "play") << "the player plays first, still at volume 1";
  EXPECT_EQ(hub->fadeDirection(), 1);
  // 61 volumes mean that the last step, 60, has been sent. The direction stays 1 for the settling
  // time after it (300 ms in this fixture), and the commands below fall into that time.
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 61; }));
  // Settling: still ignored.
  hub->next();
  hub->pause();
  hub->setVolume(10);
  settle();
  EXPECT_EQ(hub->fadeDirection(), 1);
  ASSERT_TRUE(waitFor([&] { return hub->fadeDirection() == 0; }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Goint to fade in"));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(0, 60)));
  EXPECT_EQ(player->count("next"), 0);
  EXPECT_EQ(player->count("pause"), 0);
  EXPECT_FALSE(hub->isFaded());
  EXPECT_TRUE(hub->assertedPlaybackState());
  EXPECT_EQ(view.volume(), 60);
}

// Eight threads pause at once. A second fade would repeat volumes in the list or add a second
// pause, so the exact list 30 down to 1 and the count of 1 rule it out.
TEST_F(CommandHubTest, ConcurrentPausesStartOneFade) {
  settings->put("fadeOut", true);
  setPlayerVolume(30);
  poll();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { hub->pause(); });
  for (auto& t : callers) t.join();
  // The pauses reach the hub's worker some time after they return; a fade ends with the pause it sends.
  ASSERT_TRUE(waitFor([&] { return player->count("pause") >= 1 && hub->fadeDirection() == 0; }));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(30, 1)));
  EXPECT_EQ(player->count("pause"), 1);
}

// At volume 0 there is nothing to fade even with the option on, so the pause goes out alone and
// the direction stays 0. setPlayerVolume() changes the player's state without counting as a volume
// command, hence the empty list.
TEST_F(CommandHubTest, PauseWithoutFadeOrAtVolumeZeroPausesPlainly) {
  settings->put("fadeOut", true);
  setPlayerVolume(0);
  poll();
  hub->pause();
  settle();
  EXPECT_EQ(hub->fadeDirection(), 0);
  EXPECT_EQ(player->count("pause"), 1);
  EXPECT_TRUE(player->volumes().empty());
}

// Play needs no earlier pass, while pause does.
TEST_F(CommandHubTest, PauseBeforeTheFirstPollDoesNothing) {
  hub->pause();
  settle();
  EXPECT_EQ(player->count("pause"), 0);
  hub->play();
  settle();
  EXPECT_EQ(player->count("play"), 1);
  EXPECT_TRUE(hub->assertedPlaybackState());
}

TEST_F(CommandHubTest, SkipLockBlocksNextAndPreviousOnlyWhilePlaying) {
  settings->put("lockSkip", true);
  setPlaying(true);
  poll();
  hub->next();
  hub->previous();
  settle();
  EXPECT_EQ(player->count("next") + player->count("previous"), 0);
  setPlaying(false);
  // The lock goes by the playing state the hub took from the last pass, so the stopped player has
  // to be polled before the skips are let through.
  poll();
  hub->next();
  hub->previous();
  settle();
  EXPECT_EQ(player->count("next"), 1);
  EXPECT_EQ(player->count("previous"), 1);
}

TEST_F(CommandHubTest, SetVolumeIsClampedAndSentThroughTheSlider) {
  setPlayerVolume(50);
  poll();
  player->clearCalls();
  struct Case {
    int requested, slider;
  };
  // 150 is cut to 100 and -20 is raised to 0, while the log line keeps the number asked for. 42
  // comes last because the check after the loop relies on the slider standing there.
  for (Case c : {Case{150, 100}, Case{-20, 0}, Case{42, 42}}) {
    testing::internal::CaptureStderr();
    hub->setVolume(c.requested);
    settle();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("SETTING VOLUME: " + std::to_string(c.requested)));
    EXPECT_EQ(view.volume(), c.slider);
    EXPECT_EQ(player->volumes().back(), c.slider);
  }
  player->clearCalls();
  hub->setVolume(42);  // the slider already shows it: no change, nothing sent
  settle();
  EXPECT_TRUE(player->volumes().empty());
}

TEST_F(CommandHubTest, PollLeavesTheSliderAloneForFiveSecondsAfterAVolumeCommand) {
  setPlayerVolume(50);
  poll();
  // The player no longer takes on what it is told, so the volume it reports is the one this test
  // sets.
  player->followCommands = false;
  hub->setVolume(80);
  settle();
  setPlayerVolume(30);
  // The hold is measured on the test's clock: at 4999 ms after the command the slider still shows
  // 80, and 2 ms later, at 5001, the pass takes over the player's 30.
  clockMillis += 4999;
  poll();
  EXPECT_EQ(view.volume(), 80);
  clockMillis += 2;
  poll();
  EXPECT_EQ(view.volume(), 30);
  EXPECT_EQ(hub->preFadeSliderValue(), 30);
}

TEST_F(CommandHubTest, PlayWhileFadedWithTheOptionOffRestoresTheVolumeAndVolumeCommandsWorkAgain) {
  fadeOutFrom(5);
  settings->put("fadeOut", false);
  player->clearCalls();
  hub->play();
  settle();
  // With the option off there is no stepwise return: the play goes out first and one volume
  // command then brings back the 5 from before the fade.
  EXPECT_EQ(player->calls(), (std::vector<std::string>{"play", "setVolume"}));
  EXPECT_THAT(player->volumes(), ElementsAreArray({5}));
  EXPECT_FALSE(hub->isFaded());
  hub->setVolume(70);
  settle();
  EXPECT_EQ(player->volumes(), (std::vector<int>{5, 70}));
}

// A pass that finds the player playing while the hub is faded starts the fade in by itself, from 0
// to 40, and sends no play.
TEST_F(CommandHubTest, PlaybackStartedByAnotherCommandWhileFadedBringsTheVolumeBack) {
  fadeOutFrom(40);
  hub->next();  // the player goes on playing the next song, still at volume 1
  setPlaying(true);
  player->clearCalls();
  poll();
  ASSERT_TRUE(waitFor([&] { return !hub->isFaded() && hub->fadeDirection() == 0; }));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(0, 40)));
  EXPECT_EQ(player->count("play"), 0) << "it plays already";
  player->clearCalls();
  hub->setVolume(50);
  settle();
  EXPECT_EQ(player->volumes(), std::vector<int>{50});
}

// Asserted control wins over the fade in: the same discovery now leads to a pause, no volume is
// sent, and the hub stays faded.
TEST_F(CommandHubTest, PlaybackStartedElsewhereWhileFadedIsPausedAgainWhenControlIsAsserted) {
  fadeOutFrom(30);
  settings->put("assertControl", true);
  player->followCommands = false;
  setPlaying(true);
  player->clearCalls();
  poll();
  EXPECT_EQ(player->count("pause"), 1);
  EXPECT_TRUE(player->volumes().empty());
  EXPECT_TRUE(hub->isFaded());
}

TEST_F(CommandHubTest, APlayerLetGoWhileAFadeHoldsItDownGetsBackTheVolumeItHadBefore) {
  std::shared_ptr<FakePlayer> chosen;
  // The factory hands out a recording player and keeps hold of it in chosen, so the test can
  // inspect the player the hub switches to. The factory it replaces is put back at the end.
  auto real = PlayerFactory::override(
      "mpd", [&](Settings&, PlayerHost&, const std::string&) { return chosen = std::make_shared<FakePlayer>(); });
  enum class Moment { fadingOut, faded, fadingIn };
  struct Case {
    const char* name;
    Moment moment;
    bool quit;  // else another player is chosen
  };
  const Case cases[] = {
      {"quit while fading out", Moment::fadingOut, true}, {"quit while faded", Moment::faded, true},
      {"quit while fading in", Moment::fadingIn, true},   {"switch while fading out", Moment::fadingOut, false},
      {"switch while faded", Moment::faded, false},       {"switch while fading in", Moment::fadingIn, false},
  };
  for (const Case& c : cases) {
    // At 25 ms a step, a fade over 30 levels lasts about 750 ms, long enough to quit or switch in
    // the middle.
    restart(25);
    chosen = nullptr;
    if (c.moment == Moment::fadingOut) {
      settings->put("fadeOut", true);
      setPlayerVolume(30);
      setPlaying(true);
      poll();
      hub->pause();
    } else {
      fadeOutFrom(30);
      player->clearCalls();
      if (c.moment == Moment::fadingIn) hub->play();
    }
    if (c.moment != Moment::faded) {
      // Three volumes sent place the test well inside the fade: 30, 29, 28 on the way out or 0, 1,
      // 2 on the way in. A player already faded gets no steps to wait for.
      ASSERT_TRUE(waitFor([&] { return player->volumes().size() >= 3; })) << c.name;
    }
    if (c.quit) {
      hub->beginShutdown();
    } else {
      hub->selectPlayer("mpd");
      settle();
    }
    ASSERT_TRUE(TaskRunner::shared().waitIdle(options.fadeSettleMs + 5000)) << c.name;
    settle();
    // In the faded cases the list was cleared beforehand, so an entry here can only be the volume
    // being given back. The check also keeps back() off an empty list.
    ASSERT_FALSE(player->volumes().empty()) << c.name;
    EXPECT_EQ(player->volumes().back(), 30) << c.name;
    const bool playing = json::getInt(*player->getPlayerState(), "playerState", 0) == 1;
    EXPECT_EQ(playing, c.moment == Moment::fadingIn) << c.name << ": the pause or play asked for still counts";
    // The remaining checks concern the newly chosen player, which the quit cases don't have.
    if (c.quit) continue;
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_FALSE(hub->isFaded()) << c.name;
    EXPECT_EQ(hub->fadeDirection(), 0) << c.name;
    EXPECT_TRUE(chosen->calls().empty()) << c.name << ": no step of the old fade reaches the new player";
    hub->setVolume(45);
    settle();
    EXPECT_EQ(chosen->volumes(), std::vector<int>{45}) << c.name << ": volume commands work again";
  }
  PlayerFactory::override("mpd", std::move(real));
}

}  // namespace
}  // namespace brelvox::test
