// The hub's commands as a user gives them, against a real Music Player Daemon: nothing lost, nothing
// compared away, and no level a fade left behind.
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>

#include "api/mpd/MPDMusicTrack.h"
#include "api/mpd/MPDRemote.h"
#include "app/BrelvoxFixture.h"
#include "app/ui/LibrarySearch.h"
#include "support/MpdServer.h"

namespace brelvox::test {
namespace {

// The server's songs, found over and over: a search with as many results as a big library gives.
class ManyResultsMpd : public MPDRemote {
 public:
  ManyResultsMpd(Settings& settings, size_t results) : MPDRemote(settings), results_(results) {}
  TrackList searchLibrary(const std::string&) override {
    std::vector<TrackPtr> tracks;
    for (size_t i = 0; i < results_; ++i) {
      // Wraps round the server's songs, so the results repeat in a fixed order that a test can
      // work out again.
      const MpdServer::Song& song = MpdServer::songs()[i % MpdServer::songs().size()];
      tracks.push_back(std::make_shared<const MPDMusicTrack>(song.artist, song.title, song.file));
    }
    return tracks;
  }

 private:
  const size_t results_;
};

class HubAgainstMpdTest : public BrelvoxFixture {
 protected:
  // The settings come from the base fixture, and they must name the server's address and port
  // before a test builds its backend from them.
  void SetUp() override {
    BrelvoxFixture::SetUp();
    mpd = std::make_unique<MpdServer>();
    ASSERT_TRUE(mpd->ok()) << mpd->error();
    settings->put("mpdServer", "127.0.0.1");
    settings->put("mpdPort", mpd->port());
  }
  // The app is taken down while the server is still there, and the server goes last.
  void TearDown() override {
    BrelvoxFixture::TearDown();
    mpd.reset();
  }

  // Searches find nothing unless the test asks for a number of results.
  void useMpd(size_t searchResults = 0) {
    Brelvox::setMusicPlayerRemote(std::make_shared<ManyResultsMpd>(*settings, searchResults));
  }
  // A pass that shows what the server has now (its backend asks again once its record is 501 ms old).
  void freshPoll() {
    QThread::msleep(520);
    clockMillis += 6000;  // past any volume hold
    poll();
  }
  // Takes the first number in the reply, so "volume: 50%" gives 50. Returns -2 when mpc fails and
  // -1 when its reply holds no digits, neither of which can pass for a real volume.
  int mpdVolume() {
    const std::optional<std::string> out = mpd->mpc({"volume"});
    if (!out) return -2;
    const size_t digits = out->find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::stoi(out->substr(digits));
  }
  // Counts the lines of the listing, one for each queued song; -1 means that mpc failed, which
  // keeps it apart from an empty queue.
  int queueLength() {
    const std::optional<std::string> out = mpd->mpc({"playlist"});
    return out ? static_cast<int>(std::count(out->begin(), out->end(), '\n')) : -1;
  }

  std::unique_ptr<MpdServer> mpd;
};

TEST_F(HubAgainstMpdTest, AllOf150SelectedTracksAreEnqueuedInTheirOrder) {
  useMpd(150);
  // Queued before the search is opened, because that call runs a modal dialog and returns only
  // once it closes. The timer fires inside the dialog's own event loop and does there what a user
  // would.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<LibrarySearch*>(QApplication::activeModalWidget());
    ASSERT_TRUE(dialog);
    dialog->searchField()->setText("Song");
    dialog->doSearch();
    ASSERT_TRUE(waitFor([&] { return dialog->resultList()->model()->rowCount() == 150; }));
    dialog->resultList()->selectAll();
    dialog->actionButton()->click();
  });
  app->actionPerformed("searchlibrary");
  // Waits for at least 150, then settles and checks for exactly 150, so that tracks enqueued twice
  // are caught as well as lost ones.
  ASSERT_TRUE(waitFor([&] { return queueLength() >= 150; }, 20'000)) << queueLength();
  settle();
  EXPECT_EQ(queueLength(), 150);
  const std::optional<std::string> files = mpd->mpc({"-f", "%file%", "playlist"});
  ASSERT_TRUE(files);
  std::string wanted;
  // Repeats the wrapping of searchLibrary(), so the comparison covers order as well as number.
  for (size_t i = 0; i < 150; ++i) wanted += std::string(MpdServer::songs()[i % MpdServer::songs().size()].file) + "\n";
  EXPECT_EQ(*files, wanted);
}

// The last pass saw 10, so a hub that compared the second command with that polled value would
// take 10 for no change and leave the server at 50.
TEST_F(HubAgainstMpdTest, VolumeTenFiftyTenBeforeTheNextPollLeavesTheServerAtTen) {
  ASSERT_TRUE(mpd->mpc({"add", "alpha", "beta", "gamma"}));
  ASSERT_TRUE(mpd->mpc({"play"}));
  ASSERT_TRUE(mpd->mpc({"volume", "10"}));
  useMpd();
  freshPoll();
  ASSERT_EQ(app->volumeSliderValue(), 10);
  app->setVolume(50);
  settle();
  ASSERT_TRUE(waitFor([&] { return mpdVolume() == 50; }));
  app->setVolume(10);
  settle();
  EXPECT_EQ(mpdVolume(), 10);
}

// Starting at position 1, five skips end at 1 + 5 = 6; a skip lost or merged with another would
// leave a lower position. The songs are added twice to make the queue long enough.
TEST_F(HubAgainstMpdTest, FiveNextsBackToBackSkipFiveSongs) {
  ASSERT_TRUE(mpd->mpc({"add", "alpha", "beta", "gamma"}));
  ASSERT_TRUE(mpd->mpc({"add", "alpha", "beta", "gamma"}));
  ASSERT_TRUE(mpd->mpc({"play", "1"}));
  useMpd();
  freshPoll();
  for (int i = 0; i < 5; ++i) app->next();
  settle();
  EXPECT_EQ(mpd->mpc({"-f", "%position%", "current"}), "6\n");
}

TEST_F(HubAgainstMpdTest, QuittingAfterAFadedPauseLeavesTheServerAtItsVolumeBeforeTheFade) {
  ASSERT_TRUE(mpd->mpc({"add", "alpha", "beta", "gamma"}));
  // Keeps the server playing if the queue runs out before the fade has finished.
  ASSERT_TRUE(mpd->mpc({"repeat", "on"}));
  ASSERT_TRUE(mpd->mpc({"play"}));
  ASSERT_TRUE(mpd->mpc({"volume", "60"}));
  settings->put("fadeOut", true);
  useMpd();
  freshPoll();
  ASSERT_EQ(app->preFadeSliderValue(), 60);
  app->pause();
  ASSERT_TRUE(waitFor([&] { return app->isFaded() && app->fadeDirection() == 0; }, 10'000));
  // Seen on the server itself before the shutdown, so the 60 read afterwards must have been sent
  // by the shutdown. That read does not wait: the volume has to be back when shutdown() returns.
  ASSERT_TRUE(waitFor([&] { return mpdVolume() == 1; }));
  app->shutdown();
  EXPECT_EQ(mpdVolume(), 60);
  EXPECT_THAT(mpd->mpc({"status"}).value_or(""), testing::HasSubstr("[paused]"));
}

}  // namespace
}  // namespace brelvox::test
