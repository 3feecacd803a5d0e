/*
 * Checks that the window shows what the hub last polled: track text, progress, status line, cover
 * and the two sliders. A test changes the fake player, runs a pass with poll, and then reads the
 * widgets. In the other direction a moved slider or a set volume goes to the player, and settle
 * must run before the volumes it received are read. Captured debug lines tell whether a slider
 * movement was sent on or only followed the player.
 */
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTextEdit>

#include <gmock/gmock.h>

#include "app/BrelvoxFixture.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

class WindowShowsTheHubTest : public BrelvoxFixture {};

TEST_F(WindowShowsTheHubTest, PassShowsTrackTimeAndProgress) {
  player->update({{"artist", "Nina"}, {"title", "Song"}, {"position", 65}, {"duration", 210}});
  poll();
  EXPECT_EQ(app->trackLabelWidget()->toPlainText().toStdString(), "Nina\nSong\n01:05 / 03:30");
  EXPECT_EQ(app->songProgressWidget()->maximum(), 210);
  EXPECT_EQ(app->songProgressWidget()->value(), 65);
  // Artist and title are not given again and stay. From an hour on the text gains an hour part:
  // 3704 seconds are 1:01:44 and 3725 are 1:02:05.
  player->update({{"position", 3704}, {"duration", 3725}});
  poll();
  EXPECT_EQ(app->trackLabelWidget()->toPlainText().toStdString(), "Nina\nSong\n1:01:44 / 1:02:05");
}

TEST_F(WindowShowsTheHubTest, NoRecordLeavesTheTrackTextEmpty) {
  player->clearState();
  poll();
  EXPECT_TRUE(app->trackLabelWidget()->toPlainText().isEmpty());
}

TEST_F(WindowShowsTheHubTest, StatusLineSaysNoRemoteInYellow) {
  poll();
  EXPECT_EQ(app->statusLabelWidget()->text().toStdString(), " No Remote Connected!");
  EXPECT_THAT(app->statusLabelWidget()->styleSheet().toStdString(), HasSubstr("rgb(255,255,0)"));
}

TEST_F(WindowShowsTheHubTest, SameCoverIsShownOnceAndNoCoverShowsTheDefaultDisk) {
  auto cover = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  player->setArtwork(cover);
  poll();
  // The key belongs to the pixmap's contents, so an equal key after the second pass shows that the
  // same cover was not set anew.
  const qint64 shown = app->albumArtworkWidget()->pixmap().cacheKey();
  poll();
  EXPECT_EQ(app->albumArtworkWidget()->pixmap().cacheKey(), shown);
  player->setArtwork(nullptr);
  poll();
  EXPECT_NE(app->albumArtworkWidget()->pixmap().cacheKey(), shown);
  EXPECT_EQ(app->albumArtworkWidget()->pixmap().size(), QSize(256, 256));
}

TEST_F(WindowShowsTheHubTest, SliderIsComparedWithWhatThePlayerWasLastTold) {
  setPlayerVolume(50);
  poll();
  player->followCommands = false;
  player->clearCalls();
  testing::internal::CaptureStderr();
  // Back to the polled volume before the next pass: the player was told 49 meanwhile (unless the two
  // were coalesced), so it must end at 50.
  app->volumeSliderWidget()->setValue(49);
  // Comparing with the polled volume, which is also 50, would find no change and leave the player
  // at 49.
  app->volumeSliderWidget()->setValue(50);
  settle();
  ASSERT_FALSE(player->volumes().empty());
  EXPECT_EQ(player->volumes().back(), 50);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Sending change to player"));

  // The player changed elsewhere; once the hold is over, the pass moves the slider and sends nothing.
  setPlayerVolume(30);
  // The test moves the clock by hand, so the hold runs out without any waiting.
  clockMillis += 5001;
  player->clearCalls();
  testing::internal::CaptureStderr();
  poll();
  EXPECT_EQ(app->volumeSliderWidget()->value(), 30);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("NON CHANGE"));
  // The slider moved from 50 to 30 in the pass; sending that movement back would turn the player's
  // own change into a command.
  EXPECT_TRUE(player->volumes().empty());
}

TEST_F(WindowShowsTheHubTest, SlidersShowTheHubsVolumeAndFadeLevel) {
  setPlayerVolume(30);
  poll();
  EXPECT_EQ(app->volumeSliderWidget()->value(), 30);
  // The fade level follows the polled volume too, although only the volume was set.
  EXPECT_EQ(app->preFadeSliderWidget()->value(), 30);
  app->setVolume(70);
  settle();
  EXPECT_EQ(app->volumeSliderWidget()->value(), 70);
  EXPECT_EQ(player->volumes().back(), 70);
}

}  // namespace
}  // namespace brelvox::test
