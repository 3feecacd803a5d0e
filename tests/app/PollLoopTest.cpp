#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QTextEdit>

#include <gmock/gmock.h>

#include "app/BrelvoxFixture.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PollLoopTest : public BrelvoxFixture {};

TEST_F(PollLoopTest, PassBuildsTheStateMessageAndShowsTrackTimeAndProgress) {
  settings->put("player", "mpd");
  player->update({{"artist", "Nina"}, {"title", "Song"}, {"position", 65}, {"duration", 210}});
  poll();
  PlayerState message = app->getPlayerState();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["timeProgress"], "01:05 / 03:30");
  EXPECT_EQ((*message)["fadeDirection"], 0);
  EXPECT_EQ((*message)["player"], "mpd");
  EXPECT_EQ((*message)["host"], app->hostname());
  EXPECT_EQ(app->trackLabelWidget()->toPlainText().toStdString(), "Nina\nSong\n01:05 / 03:30");
  EXPECT_EQ(app->songProgressWidget()->maximum(), 210);
  EXPECT_EQ(app->songProgressWidget()->value(), 65);
}

TEST_F(PollLoopTest, DurationBreakdown) {
  const std::pair<int64_t, const char*> cases[] = {{0, "00:00"}, {65, "01:05"}, {599, "09:59"}, {3599, "59:59"}};
  for (auto [seconds, text] : cases) EXPECT_EQ(Brelvox::getDurationBreakdown(seconds), text);
}

TEST_F(PollLoopTest, NoRecordMeansNothingIsUpdated) {
  player->clearState();
  poll();
  EXPECT_FALSE(app->getPlayerState());
  EXPECT_TRUE(app->trackLabelWidget()->toPlainText().isEmpty());
}

TEST_F(PollLoopTest, RemoteStatusTextAndColours) {
  EXPECT_EQ(Brelvox::remoteStatusText(1, 3, {"xbox pad"}), " +1 WebSocket +3 vantrel +xbox pad");
  EXPECT_EQ(Brelvox::remoteStatusText(2, 1, {}), " +2 WebSockets +1 vantrel");
  EXPECT_EQ(Brelvox::remoteStatusText(0, 0, {}), "");
  poll();
  EXPECT_EQ(app->statusLabelWidget()->text().toStdString(), " No Remote Connected!");
  EXPECT_THAT(app->statusLabelWidget()->styleSheet().toStdString(), HasSubstr("rgb(255,255,0)"));
}

TEST_F(PollLoopTest, SameCoverIsShownOnceAndNoCoverShowsTheDefaultDisk) {
  auto cover = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  player->setArtwork(cover);
  poll();
  const qint64 shown = app->albumArtworkWidget()->pixmap().cacheKey();
  poll();
  EXPECT_EQ(app->albumArtworkWidget()->pixmap().cacheKey(), shown);
  player->setArtwork(nullptr);
  poll();
  EXPECT_NE(app->albumArtworkWidget()->pixmap().cacheKey(), shown);
  EXPECT_EQ(app->albumArtworkWidget()->pixmap().size(), QSize(256, 256));
}

TEST_F(PollLoopTest, AssertControlPlaysAPlayerThatWasPausedElsewhere) {
  settings->put("assertControl", true);
  setPlaying(true);
  poll();  // first pass: no last state, so the player's state is taken over
  app->play();
  player->followCommands = false;
  setPlaying(false);
  player->clearCalls();
  for (int pass = 0; pass < 2; ++pass) {
    testing::internal::CaptureStderr();
    poll();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Asserting control: play"));
    ASSERT_TRUE(waitFor([&] { return player->count("play") == pass + 1; }));
    EXPECT_TRUE(app->isPlaying()) << "isPlaying stays until the player follows";
  }
  TaskRunner::shared().waitIdle(2000);
}

TEST_F(PollLoopTest, AssertControlPausesAPlayerStartedElsewhere) {
  settings->put("assertControl", true);
  poll();
  player->followCommands = false;
  setPlaying(true);
  testing::internal::CaptureStderr();
  poll();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Asserting control: pause"));
  ASSERT_TRUE(waitFor([&] { return player->count("pause") == 1; }));
  EXPECT_FALSE(app->isPlaying());
  TaskRunner::shared().waitIdle(2000);
}

TEST_F(PollLoopTest, AssertControlHoldsTheVolumeToTheSlider) {
  settings->put("assertControl", true);
  setPlayerVolume(40);
  poll();
  player->followCommands = false;
  setPlayerVolume(55);
  testing::internal::CaptureStderr();
  poll();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Asserting volume: 40 (55)"));
  EXPECT_EQ(player->volumes().back(), 40);
  EXPECT_EQ(app->volumeSliderWidget()->value(), 40) << "the slider is not moved from the player's state";
}

TEST_F(PollLoopTest, AfterAnErrorRecordThePlayersStateIsTakenOverWithoutAsserting) {
  settings->put("assertControl", true);
  player->setState(record::makeErrorRecord("No MPD Connection", 0));
  poll();
  player->setState({{"artist", "A"}, {"title", "T"}, {"playerState", 1}, {"volume", 70}});
  testing::internal::CaptureStderr();
  poll();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Ignoring Assert Player state is null"));
  EXPECT_THAT(err, Not(HasSubstr("Asserting")));
  EXPECT_TRUE(app->isPlaying());
  EXPECT_TRUE(app->assertedPlaybackState());
  EXPECT_EQ(app->volumeSliderWidget()->value(), 70);
}

TEST_F(PollLoopTest, FadeLevelKeepsItsValueWhileAFadeRuns) {
  settings->put("fadeOut", true);
  setPlayerVolume(50);
  poll();
  app->pause();
  clockMillis += 10'000;  // past the hold, so the slider itself may follow
  setPlayerVolume(20);
  poll();
  EXPECT_EQ(app->preFadeSliderValue(), 50);
  ASSERT_TRUE(waitFor([&] { return app->fadeDirection() == 0; }));
}

}  // namespace
}  // namespace brelvox::test
