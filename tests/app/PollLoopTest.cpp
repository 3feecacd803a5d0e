/*
 * Drives poll passes and checks what each leaves behind: the state message published, the texts
 * and cover given to the view, and the commands sent back to the player when control is asserted.
 * Most tests call poll() or pollOnce() on the test's own thread; one starts the loop to check its
 * timing. The clock moves only when a test moves it, so the age of a record and the hold on the
 * volume are settled by the numbers in the test. Tests that need other loop options change them
 * first and then build a new loop.
 */
#include <gmock/gmock.h>

#include "app/HubFixture.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PollLoopTest : public HubFixture {
 protected:
  // Gives an empty PassView when nothing has been shown, so a missing pass fails a comparison
  // instead of reading the back of an empty list.
  PassView lastPass() {
    auto passes = view.passes();
    return passes.empty() ? PassView{} : passes.back();
  }
};

// 65 s of 210 s becomes "01:05 / 03:30", and the same text ends up in both the published message
// and the window's track text. The message the hub keeps and the one the audience received must be
// equal.
TEST_F(PollLoopTest, PassBuildsTheStateMessageAndShowsTrackTimeAndProgress) {
  settings->put("player", "mpd");
  player->update({{"artist", "Nina"}, {"title", "Song"}, {"position", 65}, {"duration", 210}});
  poll();
  PlayerState message = hub->getPlayerState();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["timeProgress"], "01:05 / 03:30");
  EXPECT_EQ((*message)["fadeDirection"], 0);
  EXPECT_EQ((*message)["player"], "mpd");
  EXPECT_EQ((*message)["host"], hub->hostname());
  ASSERT_EQ(audience.published().size(), 1u);
  EXPECT_EQ(audience.published().front(), message);
  EXPECT_EQ(lastPass().trackText, "Nina\nSong\n01:05 / 03:30");
  EXPECT_EQ(lastPass().duration, 210);
  EXPECT_EQ(lastPass().position, 65);
}

// Hours appear only from 3600 s on and without a leading zero, while minutes and seconds have two
// digits: 3704 = 3600 + 60 + 44 gives "1:01:44". A negative time counts as zero.
TEST_F(PollLoopTest, DurationBreakdown) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00:00"},       {65, "01:05"},        {599, "09:59"},          {3599, "59:59"},
      {3600, "1:00:00"},  {3704, "1:01:44"},    {3725, "1:02:05"},       {36000 + 61, "10:01:01"},
      {-5, "00:00"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(PollLoop::getDurationBreakdown(seconds), text) << seconds;
}

TEST_F(PollLoopTest, AnHourLongSongKeepsItsHoursInTheMessageAndTheWindow) {
  player->update({{"position", 3704}, {"duration", 3725}});
  poll();
  EXPECT_EQ((*hub->getPlayerState())["timeProgress"], "1:01:44 / 1:02:05");
  EXPECT_THAT(lastPass().trackText, HasSubstr("\n1:01:44 / 1:02:05"));
}

// With no record at all, the pass ends without touching the hub's state, the view or the audience.
TEST_F(PollLoopTest, NoRecordMeansNothingIsUpdated) {
  player->clearState();
  poll();
  EXPECT_FALSE(hub->getPlayerState());
  EXPECT_TRUE(view.passes().empty());
  EXPECT_TRUE(audience.published().empty());
}

// An error record is published only if it is newer than the start of the pass: stamped 1'000'000
// on a clock at 1'000'000 it is the backend's starting record, stamped 1'000'001 it is a failure
// met in this pass. A good record is published even when it is older, as with 999'000. The
// unpublished case has to come first, while the hub still has no state.
TEST_F(PollLoopTest, TheFirstStatePublishedComesFromAFetchNotFromTheBackendsStartingRecord) {
  struct Case {
    const char* what;
    Json first;
    bool published;
  };
  const Case cases[] = {
      {"starting record", record::makeErrorRecord("No MPD Connection", 1'000'000), false},
      {"failure of this pass", record::makeErrorRecord("Connection refused", 1'000'001), true},
      {"good record", Json{{"artist", "A"}, {"title", "T"}, {"lastStateFetch", 999'000}}, true},
  };
  for (const Case& c : cases) {
    // The first case moves the clock on, and the stamps of the others are chosen against this
    // value.
    clockMillis = 1'000'000;
    auto backend = std::make_shared<FakePlayer>();
    backend->setState(c.first);
    CommandHub::setMusicPlayerRemote(backend);
    // The audience keeps its messages from case to case, so each case counts only what it adds.
    const size_t before = audience.published().size();
    const int64_t wait = loop->pollOnce();
    EXPECT_EQ(audience.published().size() - before, c.published ? 1u : 0u) << c.what;
    if (c.published) continue;
    EXPECT_FALSE(hub->getPlayerState()) << c.what;
    EXPECT_EQ(wait, 501) << "the next pass comes once the starting record is stale";
    backend->setState({{"artist", "Real"}, {"title", "Song"}, {"lastStateFetch", 1'000'501}});
    // Moves the clock by just what the loop asked for, to 1'000'501, where the real record is
    // fetched and published.
    clockMillis += wait;
    loop->pollOnce();
    ASSERT_EQ(audience.published().size() - before, 1u) << c.what;
    EXPECT_EQ((*audience.published().back())["artist"], "Real");
  }
}

// Each part brings its own leading space, a count of zero leaves its part out, and only the
// WebSocket part takes a plural. The fixture's audience reports no connections, hence the empty
// status of a real pass.
TEST_F(PollLoopTest, RemoteStatusText) {
  EXPECT_EQ(PollLoop::remoteStatusText(1, 3, {"xbox pad"}), " +1 WebSocket +3 vantrel +xbox pad");
  EXPECT_EQ(PollLoop::remoteStatusText(2, 1, {}), " +2 WebSockets +1 vantrel");
  EXPECT_EQ(PollLoop::remoteStatusText(0, 0, {}), "");
  poll();
  EXPECT_EQ(lastPass().status, "");
}

// Three passes give two calls to the view: the second pass finds the same cover and shows nothing,
// and the third shows that the cover is gone.
TEST_F(PollLoopTest, SameCoverIsShownOnceAndNoCoverShowsAgain) {
  auto cover = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  player->setArtwork(cover);
  poll();
  poll();
  player->setArtwork(nullptr);
  poll();
  auto shown = view.artworks();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], cover);
  EXPECT_FALSE(shown[1]);
}

TEST_F(PollLoopTest, AssertControlPlaysAPlayerThatWasPausedElsewhere) {
  settings->put("assertControl", true);
  setPlaying(true);
  poll();  // first pass: no last state, so the player's state is taken over
  hub->play();
  settle();
  // From here on the player records commands but does not obey them, so it stays paused however
  // often it is told to play.
  player->followCommands = false;
  setPlaying(false);
  player->clearCalls();
  // The play is sent again in each pass while the player stays paused, so the count is 1 after the
  // first and 2 after the second.
  for (int pass = 0; pass < 2; ++pass) {
    testing::internal::CaptureStderr();
    poll();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Asserting control: play"));
    ASSERT_TRUE(waitFor([&] { return player->count("play") == pass + 1; }));
    EXPECT_TRUE(hub->isPlaying()) << "isPlaying stays until the player follows";
  }
}

// The first pass takes over a player that is not playing, and that becomes the state to hold: when
// the player then starts by itself, it is paused.
TEST_F(PollLoopTest, AssertControlPausesAPlayerStartedElsewhere) {
  settings->put("assertControl", true);
  poll();
  player->followCommands = false;
  setPlaying(true);
  testing::internal::CaptureStderr();
  poll();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Asserting control: pause"));
  ASSERT_TRUE(waitFor([&] { return player->count("pause") == 1; }));
  EXPECT_FALSE(hub->isPlaying());
}

// The first pass puts the slider at 40. When the player then reports 55, the hub sends 40 again
// rather than following; the log names the wanted volume first and the player's in brackets.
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
  EXPECT_EQ(view.volume(), 40) << "the slider is not moved from the player's state";
}

// An error record breaks the chain of known states. The next good record is treated like a first
// one, so playing and the volume 70 are taken over although control is asserted.
TEST_F(PollLoopTest, AfterAnErrorRecordThePlayersStateIsTakenOverWithoutAsserting) {
  settings->put("assertControl", true);
  poll();
  player->setState(record::makeErrorRecord("No MPD Connection", 0));
  poll();
  player->setState({{"artist", "A"}, {"title", "T"}, {"playerState", 1}, {"volume", 70}});
  clockMillis += 10'000;  // past the hold that the first pass's volume began
  testing::internal::CaptureStderr();
  poll();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Ignoring Assert Player state is null"));
  EXPECT_THAT(err, Not(HasSubstr("Asserting")));
  EXPECT_TRUE(hub->isPlaying());
  EXPECT_TRUE(hub->assertedPlaybackState());
  EXPECT_EQ(view.volume(), 70);
}

// The player reports 20 in the middle of a fade that began at 50. The level to return to must stay
// 50, or the fade in would stop at the wrong volume.
TEST_F(PollLoopTest, FadeLevelKeepsItsValueWhileAFadeRuns) {
  settings->put("fadeOut", true);
  setPlayerVolume(50);
  poll();
  hub->pause();
  settle();
  clockMillis += 10'000;  // past the hold, so the slider itself may follow
  setPlayerVolume(20);
  poll();
  EXPECT_EQ(hub->preFadeSliderValue(), 50);
  // Lets the fade run out before the fixture takes the hub down.
  ASSERT_TRUE(waitFor([&] { return hub->fadeDirection() == 0; }));
}

TEST_F(PollLoopTest, AnErrorRecordIsShownWithoutAskingThePlayerForACover) {
  auto cover = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  auto frozen = std::make_shared<GatedPlayer>(std::set<std::string>{"getArtwork"});
  // An open gate lets the call through but still counts it. The 1 seen here proves that a request
  // for a cover would be noticed, which gives the 0 further down its meaning.
  frozen->open();
  frozen->setArtwork(cover);
  CommandHub::setMusicPlayerRemote(frozen);
  loop->pollOnce();
  ASSERT_EQ(frozen->arrived(), 1);
  frozen = std::make_shared<GatedPlayer>(std::set<std::string>{"getArtwork"});
  // Stamped 1 ms after the clock so that it counts as a failure of this pass; with a stamp equal
  // to the clock it would be taken for a starting record and not published.
  frozen->setState(record::makeErrorRecord("Player did not answer", clockMillis + 1));
  CommandHub::setMusicPlayerRemote(frozen);
  loop->pollOnce();
  EXPECT_EQ(frozen->arrived(), 0);
  ASSERT_FALSE(audience.published().empty());
  EXPECT_TRUE(record::isError(*audience.published().back()));
  ASSERT_EQ(view.artworks().size(), 2u);
  EXPECT_FALSE(view.artworks().back()) << "the error shows no cover";
}

// The cover wait is cut from the fixture's 10 s to 50 ms and the gate stays shut, so the pass must
// publish the state without the cover. The cover is then shown by a later pass.
TEST_F(PollLoopTest, ACoverSlowToComeHoldsThePassOnlyUpToItsDeadline) {
  options.coverWaitMs = 50;
  loop = std::make_unique<PollLoop>(*hub, audience, options);
  auto cover = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  auto slow = std::make_shared<GatedPlayer>(std::set<std::string>{"getArtwork"});
  slow->setArtwork(cover);
  CommandHub::setMusicPlayerRemote(slow);
  loop->pollOnce();
  EXPECT_EQ(audience.published().size(), 1u);
  EXPECT_EQ(slow->passed(), 0) << "the pass ended while the cover was still on its way";
  EXPECT_TRUE(view.artworks().empty());
  slow->open();
  ASSERT_TRUE(waitFor([&] { return slow->passed() == 1; }));
  // passed() rises as the player's call returns, which can be before the cover has reached the
  // loop, so passes are repeated until one shows it.
  ASSERT_TRUE(waitFor([&] {
    loop->pollOnce();
    return !view.artworks().empty();
  }));
  EXPECT_EQ(view.artworks().back(), cover);
}

// Its cover comes only once the test lets it (or after a bound, so nothing hangs).
class LateCoverPlayer : public FakePlayer {
 public:
  // Covers can be held back again after having been let through, which a GatedPlayer, once opened,
  // does not allow.
  void holdCovers(bool hold) {
    std::lock_guard lock(mutex_);
    held_ = hold;
    changed_.notify_all();
  }
  Artwork getArtwork() override {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so holdCovers() can get in and end it.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_; });
    return FakePlayer::getArtwork();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

TEST_F(PollLoopTest, ANewSongWhoseCoverIsLateShowsThePlaceholderNeverTheCoverBefore) {
  options.coverWaitMs = 50;
  loop = std::make_unique<PollLoop>(*hub, audience, options);
  auto late = std::make_shared<LateCoverPlayer>();
  CommandHub::setMusicPlayerRemote(late);
  // Both covers have the same size and format; the test tells them apart by pointer, not by
  // content.
  auto coverA = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  auto coverB = std::make_shared<const QImage>(QImage(256, 256, QImage::Format_ARGB32));
  late->update({{"artist", "Nina"}, {"title", "A"}});
  late->setArtwork(coverA);
  loop->pollOnce();
  ASSERT_EQ(view.artworks().size(), 1u);
  // Held before the title changes, so that B's cover cannot arrive in the first pass that sees B.
  late->holdCovers(true);
  late->update({{"title", "B"}});
  late->setArtwork(coverB);
  // The second pass sees the same song with its cover still missing, and must not fall back to A's
  // cover either.
  for (int pass = 0; pass < 2; ++pass) {
    loop->pollOnce();
    EXPECT_EQ((*audience.published().back())["title"], "B");
    EXPECT_EQ(view.artworks().back(), nullptr) << pass << ": the placeholder, not A's cover";
  }
  late->holdCovers(false);
  ASSERT_TRUE(waitFor([&] {
    loop->pollOnce();
    return view.artworks().back() == coverB;
  }));
}

TEST_F(PollLoopTest, ACommandThatReachedThePlayerBringsThePassForwardAtMostOnceA100Ms) {
  // Ten minutes between regular passes, so any further pass within the waits below was brought
  // forward by a command.
  options.pollIntervalMs = 600'000;
  loop = std::make_unique<PollLoop>(*hub, audience, options);
  loop->start();
  ASSERT_TRUE(waitFor([&] { return audience.published().size() == 1; }));
  player->update({{"title", "Next song"}});
  hub->next();
  ASSERT_TRUE(waitFor([&] { return audience.published().size() == 2; }));
  EXPECT_EQ(json::getString(*audience.published().back(), "title"), "Next song");

  const auto start = std::chrono::steady_clock::now();
  const size_t before = audience.published().size();
  // Settling after each command makes the forty reach the player one by one, each of them a
  // possible reason for a pass.
  for (int i = 0; i < 40; ++i) {
    hub->previous();
    settle();
  }
  ASSERT_TRUE(waitFor([&] { return audience.published().size() > before; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole 100 ms spans plus 2 to allow for passes at the edges of the measured time: 250 ms allows
  // at most 2 + 2 = 4 messages.
  EXPECT_LE(audience.published().size() - before, static_cast<size_t>(elapsed / std::chrono::milliseconds(100)) + 2);
}

// A backend that answers from its kept record while that is fresh, as the real ones do.
class KeepingPlayer : public FakePlayer {
 public:
  explicit KeepingPlayer(Clock clock) : kept_(std::move(clock)) {}
  PlayerState getPlayerState() override {
    // The function runs only when the kept record is no longer good, so fetches counts how often
    // the player was really asked.
    return kept_.getOrFetch([this] {
      ++fetches;
      return *FakePlayer::getPlayerState();
    });
  }
  std::atomic<int> fetches{0};

 private:
  KeptRecord kept_;
};

// The clock stands still throughout, so the kept record never grows stale by age. The second title
// stays unseen in the plain pass, and only the command makes the next one fetch again, raising the
// count from 1 to 2.
TEST_F(PollLoopTest, ThePassAfterACommandShowsWhatThePlayerSaysNowNotWhatItKept) {
  auto keeping = std::make_shared<KeepingPlayer>(options.clock);
  keeping->update({{"title", "First"}, {"lastStateFetch", clockMillis.load()}});
  CommandHub::setMusicPlayerRemote(keeping);
  poll();
  ASSERT_EQ(keeping->fetches, 1);
  keeping->update({{"title", "Second"}});
  poll();
  EXPECT_EQ(keeping->fetches, 1) << "fresh: kept";
  hub->next();
  // The command has to reach the player before the pass, or the pass could still be answered from
  // the old record.
  settle();
  poll();
  EXPECT_EQ(keeping->fetches, 2);
  EXPECT_EQ(json::getString(*audience.published().back(), "title"), "Second");
}

}  // namespace
}  // namespace brelvox::test
