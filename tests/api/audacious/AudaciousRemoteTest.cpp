/*
 * Drives an AudaciousRemote through a scripted launcher and a hand-moved clock, so no player is
 * needed and the age of a record is exact to the millisecond. The launcher's canned text becomes
 * the remote's kept record on a fetch or after an action, and the tests then check that record,
 * the command lines and the number of runs. Remotes made within one test share the fixture's
 * launcher and clock: recorded commands pile up until forget(), and time carries on from one
 * remote to the next.
 */
#include "api/audacious/AudaciousRemote.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/audacious/AudtoolAnswer.h"
#include "platform/json/Settings.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using test::ScriptedLauncher;
using Actions = std::vector<std::string>;

// The answer of a player in the given state: status, volume, repeat and shuffle lines.
std::string answer(const char* status, int volume = 50, const char* repeat = "off", const char* shuffle = "off") {
  // The two 200000 lines must stay equal: the parser finds the end of the artist by matching them,
  // and with different marks it throws instead of giving a record. The 200 after them is the
  // duration and the 10 after the status is the position.
  return std::string("Ann\n200000\nSong\n200000\n200\n") + status + "\n10\n" + std::to_string(volume) + "\n" + repeat + "\n" +
         shuffle + "\n";
}

class AudaciousRemoteTest : public testing::Test {
 protected:
  std::shared_ptr<AudaciousRemote> make(Json settingsObject = Json::object()) {
    // The remote takes the Settings by reference, so the fixture owns them and keeps them alive
    // after make() returns. Another call destroys the previous Settings, so use the newest remote
    // only.
    settings = std::make_unique<Settings>(std::move(settingsObject));
    return std::make_shared<AudaciousRemote>(*settings, launcher, clock.clock());
  }

  // The action arguments of every run so far (the tool and the seven queries left out).
  std::vector<Actions> actions() const {
    std::vector<Actions> all;
    // {audtool, set-volume, 40, queries...} leaves {set-volume, 40}. A run without an action
    // leaves an empty entry rather than no entry, so an unwanted refresh still shows when a test
    // expects an empty list.
    for (const auto& command : launcher->commands())
      all.emplace_back(command.begin() + 1, command.end() - static_cast<long>(audtool::stateQueries().size()));
    return all;
  }

  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  test::MovableClock clock;
  std::unique_ptr<Settings> settings;
};

TEST_F(AudaciousRemoteTest, StartsWithTheConnectionErrorRecordAndRunsNothing) {
  auto remote = make();
  EXPECT_EQ(remote->audToolPath(), "audtool");
  clock.advance(500);
  // The clock stands at 5000500 here, yet the record says 5000000: it was stamped in the
  // constructor, and at an age of exactly 500 ms it still counts as fresh.
  EXPECT_EQ(remote->getPlayerState()->dump(),
            R"({"artist":"ERROR","title":"No Audacious Connection","playerState":0,"duration":0,"position":0,)"
            R"("volume":0,"repeat":false,"shuffle":false,"lastStateFetch":5000000,"error":true})");
  EXPECT_EQ(launcher->runs(), 0u);
  EXPECT_EQ(make({{"audToolPath", "/opt/aud/audtool"}})->audToolPath(), "/opt/aud/audtool");
}

TEST_F(AudaciousRemoteTest, RecordIsFetchedAgainOnlyWhenItIs501MsOld) {
  launcher->answerWith(answer("playing"));
  auto remote = make({{"audToolPath", "/usr/bin/audtool"}});
  clock.advance(501);
  auto fetched = remote->getPlayerState();
  EXPECT_EQ(launcher->commands(), (std::vector<Actions>{audtool::buildCommand("/usr/bin/audtool", {})}));
  EXPECT_EQ(fetched->at("lastStateFetch"), 5000501);
  // The fetched record is stamped 5000501. The steps of 200, 300 and 1 make it 200, 500 and 501 ms
  // old, and the last one fetches a new record at 5001002.
  clock.advance(200);
  EXPECT_EQ(remote->getPlayerState(), fetched);
  clock.advance(300);
  EXPECT_EQ(remote->getPlayerState(), fetched);
  EXPECT_EQ(launcher->runs(), 1u);
  clock.advance(1);
  EXPECT_NE(remote->getPlayerState(), fetched);
  EXPECT_EQ(launcher->runs(), 2u);
}

TEST_F(AudaciousRemoteTest, CommandsRunOnlyWhenTheKeptRecordAsksForThem) {
  struct Case {
    const char* name;
    std::string kept;  // the answer that made the kept record
    std::function<void(AudaciousRemote&)> command;
    // Empty means that nothing was started at all.
    std::vector<Actions> ran;
  };
  const auto play = [](AudaciousRemote& r) { r.play(); };
  const auto pause = [](AudaciousRemote& r) { r.pause(); };
  // The tool can only toggle repeat and shuffle, so sending the command when the wanted state is
  // already set would undo it. Volumes are limited to 0..100 before they are compared: 150 becomes
  // 100, which sends nothing at a kept 100 but sends 100 at a kept 80.
  const std::vector<Case> cases = {
      {"play while paused", answer("paused"), play, {{"playback-play"}}},
      {"play while stopped", answer("stopped"), play, {{"playback-play"}}},
      {"play while playing", answer("playing"), play, {}},
      {"pause while playing", answer("playing"), pause, {{"playback-pause"}}},
      {"pause while paused", answer("paused"), pause, {}},
      {"next", answer("stopped"), [](AudaciousRemote& r) { r.next(); }, {{"playlist-advance"}}},
      {"previous", answer("playing"), [](AudaciousRemote& r) { r.previous(); }, {{"playlist-reverse"}}},
      {"repeat on while on", answer("playing", 50, "on"), [](AudaciousRemote& r) { r.setRepeat(true); }, {}},
      {"repeat on while off", answer("playing"), [](AudaciousRemote& r) { r.setRepeat(true); },
       {{"playlist-repeat-toggle"}}},
      {"repeat off while on", answer("playing", 50, "on"), [](AudaciousRemote& r) { r.setRepeat(false); },
       {{"playlist-repeat-toggle"}}},
      {"shuffle off while off", answer("playing"), [](AudaciousRemote& r) { r.setShuffle(false); }, {}},
      {"shuffle on while off", answer("playing"), [](AudaciousRemote& r) { r.setShuffle(true); },
       {{"playlist-shuffle-toggle"}}},
      {"volume 150 at 100", answer("playing", 100), [](AudaciousRemote& r) { r.setVolume(150); }, {}},
      {"volume 150 at 80", answer("playing", 80), [](AudaciousRemote& r) { r.setVolume(150); },
       {{"set-volume", "100"}}},
      {"volume -5 at 0", answer("playing", 0), [](AudaciousRemote& r) { r.setVolume(-5); }, {}},
      {"volume -5 at 30", answer("playing", 30), [](AudaciousRemote& r) { r.setVolume(-5); }, {{"set-volume", "0"}}},
      {"volume 40 at 80", answer("playing", 80), [](AudaciousRemote& r) { r.setVolume(40); }, {{"set-volume", "40"}}},
  };
  for (const Case& c : cases) {
    launcher->answerWith(c.kept);
    auto remote = make();
    // The constructor's record has to age past 500 ms, or the next read would return it and c.kept
    // would never be fetched. That fetch is then forgotten, so actions() holds the command's own
    // runs.
    clock.advance(501);
    remote->getPlayerState();
    launcher->forget();
    c.command(*remote);
    EXPECT_EQ(actions(), c.ran) << c.name;
  }
}

TEST_F(AudaciousRemoteTest, AnActionRunReplacesTheRecordAtOnceFromItsOwnAnswer) {
  auto remote = make();
  launcher->answerWith(answer("playing", 40));
  remote->play();  // the constructor's record says 0: not playing
  // The clock has not moved, so this read starts nothing; it can show volume 40 only because
  // play() stored the answer of its own run.
  auto record = remote->getPlayerState();
  EXPECT_EQ(record->at("playerState"), 1);
  EXPECT_EQ(record->at("volume"), 40);
  EXPECT_EQ(launcher->runs(), 1u);
}

TEST_F(AudaciousRemoteTest, ToolThatCannotStartFailsToTheCallerAndKeepsTheRecord) {
  auto remote = make();
  auto initial = remote->getPlayerState();
  launcher->answerWith(std::nullopt);
  clock.advance(501);
  EXPECT_THROW(remote->getPlayerState(), ProcessRunError);
  EXPECT_THROW(remote->next(), ProcessRunError);
  // An answer without its playback-status line fails the same way.
  launcher->answerWith("Ann - Song\n200\n");
  EXPECT_THROW(remote->previous(), ProcessRunError);
  EXPECT_EQ(launcher->runs(), 3u);
  // Back at the time it was made, the constructor's record is still the one kept.
  clock.advance(-501);
  // At age 0 the record is returned without a run. Had one of the three failures replaced it, the
  // comparison would show that.
  EXPECT_EQ(remote->getPlayerState(), initial);
  EXPECT_EQ(launcher->runs(), 3u);
}

TEST_F(AudaciousRemoteTest, SilentToolGivesAFreshErrorRecordThatIsKeptFor500Ms) {
  launcher->answerWith(answer("playing"));
  auto remote = make();
  clock.advance(501);
  remote->getPlayerState();
  launcher->answerWith(" \n");
  clock.advance(501);
  auto silent = remote->getPlayerState();
  EXPECT_EQ(silent->at("title"), "No Audacious Connection");
  EXPECT_EQ(silent->at("error"), true);
  EXPECT_EQ(silent->at("lastStateFetch"), clock.now());
  clock.advance(500);
  EXPECT_EQ(remote->getPlayerState(), silent);
  EXPECT_EQ(launcher->runs(), 2u);
}

TEST_F(AudaciousRemoteTest, OverlappingRunsEachLeaveAWholeRecord) {
  launcher->respondWith([](const std::vector<std::string>& command) -> std::optional<std::string> {
    // The size is tested first so that command[1] is not read from a command that is too short.
    return answer(command.size() > 8 && command[1] == "playback-pause" ? "paused" : "playing");
  });
  auto remote = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2) {
          remote->pause();
          remote->play();
        } else {
          clock.advance(101);
          auto record = remote->getPlayerState();
          // A record read from an answer has nine keys. The error record has a tenth, "error", and
          // may still be seen before the first run has finished.
          EXPECT_TRUE(record->size() == 9u || record::isError(*record)) << record->dump();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(remote->getPlayerState()->at("artist"), "Ann");
}

}  // namespace
}  // namespace brelvox
