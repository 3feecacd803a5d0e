#include <QSlider>

#include <gmock/gmock.h>

#include "app/BrelvoxFixture.h"

namespace brelvox::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) v.push_back(i);
  return v;
}

class CommandHubTest : public BrelvoxFixture {};

TEST_F(CommandHubTest, PauseAndPlayFadeOutToOneAndBackInWithEveryCommandIgnoredMeanwhile) {
  settings->put("fadeOut", true);
  setPlayerVolume(60);
  setPlaying(true);
  poll();
  ASSERT_EQ(app->preFadeSliderValue(), 60);
  player->clearCalls();

  testing::internal::CaptureStderr();
  app->pause();
  EXPECT_EQ(app->fadeDirection(), -1);
  app->next();
  app->play();
  app->setVolume(20);
  ASSERT_TRUE(waitFor([&] { return app->fadeDirection() == 0; }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Goint to fade out"));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(60, 1)));
  EXPECT_EQ(player->calls().back(), "pause");
  EXPECT_EQ(player->count("next"), 0);
  EXPECT_EQ(player->count("play"), 0);
  EXPECT_TRUE(app->isFaded());
  EXPECT_FALSE(app->assertedPlaybackState());
  EXPECT_EQ(app->preFadeSliderValue(), 60) << "the fade level keeps the volume to return to";

  player->clearCalls();
  testing::internal::CaptureStderr();
  app->play();
  EXPECT_EQ(player->calls().front(), "play") << "the player plays first, still at volume 1";
  EXPECT_EQ(app->fadeDirection(), 1);
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 61; }));
  // Settling: still ignored.
  app->next();
  app->pause();
  app->setVolume(10);
  EXPECT_EQ(app->fadeDirection(), 1);
  ASSERT_TRUE(waitFor([&] { return app->fadeDirection() == 0; }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Goint to fade in"));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(0, 60)));
  EXPECT_EQ(player->count("next"), 0);
  EXPECT_EQ(player->count("pause"), 0);
  EXPECT_FALSE(app->isFaded());
  EXPECT_TRUE(app->assertedPlaybackState());
  drainEvents();
  EXPECT_EQ(app->volumeSliderWidget()->value(), 60);
}

TEST_F(CommandHubTest, ConcurrentPausesStartOneFade) {
  settings->put("fadeOut", true);
  setPlayerVolume(30);
  poll();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { app->pause(); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(waitFor([&] { return app->fadeDirection() == 0; }));
  EXPECT_THAT(player->volumes(), ElementsAreArray(range(30, 1)));
  EXPECT_EQ(player->count("pause"), 1);
}

TEST_F(CommandHubTest, PauseWithoutFadeOrAtVolumeZeroPausesPlainly) {
  settings->put("fadeOut", true);
  setPlayerVolume(0);
  poll();
  app->pause();
  EXPECT_EQ(app->fadeDirection(), 0);
  EXPECT_EQ(player->count("pause"), 1);
  EXPECT_TRUE(player->volumes().empty());
}

TEST_F(CommandHubTest, PauseBeforeTheFirstPollDoesNothing) {
  app->pause();
  EXPECT_EQ(player->count("pause"), 0);
  app->play();
  EXPECT_EQ(player->count("play"), 1);
  EXPECT_TRUE(app->assertedPlaybackState());
}

TEST_F(CommandHubTest, SkipLockBlocksNextAndPreviousOnlyWhilePlaying) {
  settings->put("lockSkip", true);
  setPlaying(true);
  poll();
  app->next();
  app->previous();
  EXPECT_EQ(player->count("next") + player->count("previous"), 0);
  setPlaying(false);
  poll();
  app->next();
  app->previous();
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
  for (Case c : {Case{150, 100}, Case{-20, 0}, Case{42, 42}}) {
    testing::internal::CaptureStderr();
    app->setVolume(c.requested);
    drainEvents();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("SETTING VOLUME: " + std::to_string(c.requested)));
    EXPECT_EQ(app->volumeSliderWidget()->value(), c.slider);
    EXPECT_EQ(player->volumes().back(), c.slider);
  }
  player->clearCalls();
  app->setVolume(42);  // the slider already shows it: no change, nothing sent
  drainEvents();
  EXPECT_TRUE(player->volumes().empty());
}

TEST_F(CommandHubTest, SliderChangeEqualToTheLastStateSendsNothing) {
  setPlayerVolume(50);
  poll();
  player->clearCalls();
  testing::internal::CaptureStderr();
  app->volumeSliderWidget()->setValue(49);
  app->volumeSliderWidget()->setValue(50);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(player->volumes(), ElementsAreArray({49}));
  EXPECT_THAT(err, HasSubstr("Sending change to player"));
  EXPECT_THAT(err, HasSubstr("NON CHANGE"));
}

TEST_F(CommandHubTest, PollLeavesTheSliderAloneForFiveSecondsAfterAVolumeCommand) {
  setPlayerVolume(50);
  poll();
  player->followCommands = false;
  app->setVolume(80);
  drainEvents();
  setPlayerVolume(30);
  clockMillis += 4999;
  poll();
  EXPECT_EQ(app->volumeSliderWidget()->value(), 80);
  clockMillis += 2;
  poll();
  EXPECT_EQ(app->volumeSliderWidget()->value(), 30);
  EXPECT_EQ(app->preFadeSliderValue(), 30);
}

TEST_F(CommandHubTest, PlayWhileFadedWithTheOptionOffPlaysPlainlyAndKeepsVolumeIgnored) {
  settings->put("fadeOut", true);
  setPlayerVolume(5);
  poll();
  app->pause();
  ASSERT_TRUE(waitFor([&] { return app->fadeDirection() == 0; }));
  settings->put("fadeOut", false);
  player->clearCalls();
  app->play();
  app->setVolume(70);
  drainEvents();
  EXPECT_EQ(player->calls(), std::vector<std::string>{"play"});
  EXPECT_TRUE(app->isFaded());
}

}  // namespace
}  // namespace brelvox::test
