// The Audacious backend against a real Audacious: the real tool, started through the real launcher.
#include <cstdlib>

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/audacious/AudaciousRemote.h"
#include "platform/json/Settings.h"
#include "support/AudaciousPlayer.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using test::AudaciousPlayer;
using test::ScriptedLauncher;

// Joins a launcher that records its runs to a clock moved by hand, so a test can tell whether a
// value came from the kept record or from a new run of the tool.
class AudaciousRemotePlayerTest : public testing::Test {
 protected:
  // The remote gets the settings by reference, so the fixture owns them. A second call destroys
  // the Settings object given to the earlier remote, which should not be used after that.
  std::shared_ptr<AudaciousRemote> make(Json settingsObject = Json::object()) {
    settings = std::make_unique<Settings>(std::move(settingsObject));
    return std::make_shared<AudaciousRemote>(*settings, launcher, clock.clock());
  }

  // The record as the next poll fetches it.
  PlayerState poll(AudaciousRemote& remote) {
    // A record up to 500 ms old is returned as it is, so 501 is the smallest step that makes the
    // next call run the tool.
    clock.advance(501);
    return remote.getPlayerState();
  }

  // Asks the player without going through the remote, so an expected value does not come from the
  // code under test. Only the first line is kept; an answer without a line break is kept whole. A
  // failed query gives a text that matches no expected status and makes std::stoi throw.
  std::string audtool(const AudaciousPlayer& player, const std::string& query) {
    auto out = player.audtool({query});
    return out ? std::string(out->substr(0, out->find('\n'))) : "(failed)";
  }

  std::shared_ptr<ScriptedLauncher> launcher = ScriptedLauncher::recordingSystem();
  test::MovableClock clock;
  std::unique_ptr<Settings> settings;
};

TEST_F(AudaciousRemotePlayerTest, EmptyPlaylistGivesTheErrorRecordAndAPlayingSongItsRecord) {
  AudaciousPlayer player;
  ASSERT_TRUE(player.ok()) << player.error();
  auto remote = make();  // "audtool", found on the search path

  // Without a current song the tool answers nothing at all.
  auto empty = poll(*remote);
  EXPECT_EQ(empty->at("title"), "No Audacious Connection");
  EXPECT_EQ(empty->at("error"), true);
  EXPECT_EQ(launcher->runs(), 1u);

  ASSERT_TRUE(player.playSongs());
  auto playing = poll(*remote);
  EXPECT_EQ(playing->at("artist"), "Ann Alpha");
  EXPECT_EQ(playing->at("title"), "Sunrise Song");
  EXPECT_EQ(playing->at("duration"), AudaciousPlayer::kSongSeconds);
  EXPECT_EQ(playing->at("playerState"), 1);
  EXPECT_GE(playing->at("position").get<int>(), 0);
  EXPECT_LE(playing->at("position").get<int>(), AudaciousPlayer::kSongSeconds);
  EXPECT_EQ(playing->at("volume"), std::stoi(audtool(player, "get-volume")));
  EXPECT_EQ(playing->at("repeat"), false);
  EXPECT_EQ(playing->at("shuffle"), false);
  EXPECT_FALSE(playing->contains("error"));
}

TEST_F(AudaciousRemotePlayerTest, CommandsDriveThePlayerAndTheirAnswerIsTheNewRecord) {
  AudaciousPlayer player;
  ASSERT_TRUE(player.ok()) << player.error();
  ASSERT_TRUE(player.playSongs());
  auto remote = make({{"audToolPath", "/usr/bin/audtool"}});
  // Play and pause decide from the kept record, so it must first show the playing song. From here
  // on the clock stands still: each later getPlayerState() returns what the last command's own run
  // left, without another poll.
  poll(*remote);

  remote->pause();
  EXPECT_EQ(remote->getPlayerState()->at("playerState"), 0);
  EXPECT_EQ(audtool(player, "playback-status"), "paused");
  const size_t runs = launcher->runs();
  remote->pause();  // the record says paused: nothing is run
  EXPECT_EQ(launcher->runs(), runs);
  remote->play();
  EXPECT_EQ(remote->getPlayerState()->at("playerState"), 1);
  EXPECT_EQ(audtool(player, "playback-status"), "playing");

  remote->next();
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Moonlight Song");
  remote->previous();
  EXPECT_EQ(remote->getPlayerState()->at("artist"), "Ann Alpha");

  remote->setVolume(40);
  EXPECT_EQ(remote->getPlayerState()->at("volume"), 40);
  EXPECT_EQ(audtool(player, "get-volume"), "40");

  remote->setRepeat(true);
  remote->setRepeat(true);  // already on: no second toggle
  remote->setShuffle(true);
  auto switched = remote->getPlayerState();
  EXPECT_EQ(switched->at("repeat"), true);
  EXPECT_EQ(switched->at("shuffle"), true);
  EXPECT_EQ(audtool(player, "playlist-repeat-status"), "on");
  remote->setShuffle(false);
  EXPECT_EQ(remote->getPlayerState()->at("shuffle"), false);
  EXPECT_EQ(audtool(player, "playlist-shuffle-status"), "off");
}

// The player's own song line holds hyphens and a line break here; the record and the commands that
// look at it must not shift.
TEST_F(AudaciousRemotePlayerTest, HyphenatedArtistAndTwoLineTitleKeepTheRecordInPlace) {
  AudaciousPlayer player;
  ASSERT_TRUE(player.ok()) << player.error();
  ASSERT_TRUE(player.playSongs());
  ASSERT_TRUE(player.audtool({"playlist-jump", "4"}));
  // Waits until the player reports the new title, as the poll could otherwise still read the song
  // before the jump.
  ASSERT_TRUE(player.waitFor({"current-song-tuple-data", "title"}, "Two\nLines"));
  auto remote = make();

  // With a one-line title the status is the third line of the answer, after song and length. The
  // break in this title moves it to the fourth, so counting lines from the top would take the
  // length for the status and the position for the volume.
  auto record = poll(*remote);
  EXPECT_EQ(record->at("artist"), "AC-DC");
  EXPECT_EQ(record->at("title"), "Two\nLines");
  EXPECT_EQ(record->at("duration"), AudaciousPlayer::kSongSeconds);
  EXPECT_EQ(record->at("playerState"), 1);
  EXPECT_EQ(record->at("volume"), std::stoi(audtool(player, "get-volume")));
  EXPECT_LE(record->at("position").get<int>(), AudaciousPlayer::kSongSeconds);

  // This also tests the record just read: had the playing state been misread as 0, pause() would
  // run nothing and the player would play on.
  remote->pause();
  EXPECT_EQ(audtool(player, "playback-status"), "paused");
  EXPECT_EQ(remote->getPlayerState()->at("playerState"), 0);
}

// The player's own formatted title joins artist, album and title with " - ", which these names hold too.
TEST_F(AudaciousRemotePlayerTest, NamesHoldingTheSeparatorAreShownWhole) {
  AudaciousPlayer player;
  ASSERT_TRUE(player.ok()) << player.error();
  ASSERT_TRUE(player.playSongs());
  ASSERT_TRUE(player.audtool({"playlist-jump", "5"}));
  ASSERT_TRUE(player.waitFor({"current-song-tuple-data", "artist"}, "X - Y"));
  auto remote = make();

  auto record = poll(*remote);
  EXPECT_EQ(record->at("artist"), "X - Y");
  EXPECT_EQ(record->at("title"), "Teach Your Children - Live, 1970");
  EXPECT_EQ(record->at("duration"), AudaciousPlayer::kSongSeconds);
  EXPECT_EQ(record->at("playerState"), 1);
}

// The tool prints in its locale's character set: under a C locale (a service's, say) each letter
// beyond ASCII came out as "?". It runs in a UTF-8 locale whatever this program's.
TEST_F(AudaciousRemotePlayerTest, NamesBeyondAsciiAreShownWholeInAnyLocale) {
  AudaciousPlayer player;
  ASSERT_TRUE(player.ok()) << player.error();
  ASSERT_TRUE(player.playSongs());
  ASSERT_TRUE(player.audtool({"playlist-jump", "6"}));
  ASSERT_TRUE(player.waitFor({"playlist-position"}, "6"));
  const char* locale = std::getenv("LC_ALL");
  const std::optional<std::string> previousLocale = locale ? std::optional<std::string>(locale) : std::nullopt;
  ::setenv("LC_ALL", "C", 1);
  auto remote = make();
  auto record = poll(*remote);
  if (previousLocale)
    ::setenv("LC_ALL", previousLocale->c_str(), 1);
  else
    ::unsetenv("LC_ALL");
  EXPECT_EQ(record->at("artist"), "Björk Guðmundsdóttir");
  EXPECT_EQ(record->at("title"), "Jóga ♫");
}

// A stopped player holds audtool until its deadline; the poll then shows that it does not answer.
TEST_F(AudaciousRemotePlayerTest, AStoppedPlayerGivesTheErrorRecordThatItDidNotAnswer) {
  AudaciousPlayer player;
  ASSERT_TRUE(player.ok()) << player.error();
  ASSERT_TRUE(player.playSongs());
  settings = std::make_unique<Settings>(Json::object());
  auto remote = std::make_shared<AudaciousRemote>(*settings, ProcessLauncher::system(), clock.clock());
  ASSERT_EQ(poll(*remote)->at("playerState"), 1);

  ASSERT_EQ(::kill(player.pid(), SIGSTOP), 0);
  auto frozen = poll(*remote);
  ::kill(player.pid(), SIGCONT);
  EXPECT_EQ(frozen->at("title"), "Audacious did not answer within 5 s");
  EXPECT_EQ(frozen->at("error"), true);
  EXPECT_EQ(frozen->at("lastStateFetch"), clock.now());
  EXPECT_EQ(poll(*remote)->at("playerState"), 1);
}

TEST_F(AudaciousRemotePlayerTest, NoPlayerOnTheBusGivesTheErrorRecordAndAMissingToolFails) {
  // The real tool reports a bus it cannot reach on standard error only.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because setenv() may invalidate the pointer from getenv(). An empty
  // optional keeps "not set" apart from "set to nothing", and the two are restored differently
  // below.
  const std::optional<std::string> previousBus = bus ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brelvox-test-bus", 1);
  auto remote = make();
  auto record = poll(*remote);
  EXPECT_EQ(record->at("title"), "No Audacious Connection");
  EXPECT_EQ(record->at("error"), true);
  EXPECT_EQ(record->at("lastStateFetch"), clock.now());

  auto missing = make({{"audToolPath", "/nonexistent/audtool"}});
  // The new remote starts with a fresh record of its own, so the poll reaches the missing tool
  // only after 501 ms. previous() needs no such wait, as it runs the tool whatever the record
  // says.
  clock.advance(501);
  EXPECT_THROW(missing->getPlayerState(), ProcessRunError);
  EXPECT_THROW(missing->previous(), ProcessRunError);
  // The environment belongs to the whole process, so tests that run later would otherwise look for
  // the player on the unreachable bus.
  if (previousBus)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousBus->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace brelvox
