/*
 * Drives the osascript backend with a scripted launcher and a clock moved by hand, so runs can be
 * counted and nothing is started. A read starts a run only when the kept record is older than 500
 * ms, while a command is sent at once and the answer to it becomes the new record. Volume is the
 * exception: it is clamped and then compared with the kept record first. A failed run throws to
 * the caller and leaves the record as it was.
 */
#include "api/itunes/OSAScriptRemote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/itunes/ITunesCommands.h"
#include "api/itunes/OSAScriptAnswer.h"
#include "platform/json/Settings.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using test::ScriptedLauncher;
using testing::HasSubstr;

const char* const kAnswer = "Some Artist, Some Title, 245.6, playing, 12.9, 80, false, off\n";

// The remote is the last member because it is built from the three before it. The answer is set in
// the constructor body, after the remote exists, which works because building a remote starts no
// run.
class OSAScriptRemoteTest : public testing::Test {
 protected:
  OSAScriptRemoteTest() { launcher->answerWith(kAnswer); }

  // The command line of every run so far, between the escape handler and the value query.
  std::vector<std::string> commandsSent() const {
    std::vector<std::string> sent;
    // Fifth from the end, as buildCommand lays it out: the command is followed by "-e", the query,
    // "-e" and "end tell".
    for (const auto& command : launcher->commands()) sent.push_back(command.end()[-5]);
    return sent;
  }

  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  test::MovableClock clock;
  Settings settings;
  std::shared_ptr<OSAScriptRemote> remote = std::make_shared<OSAScriptRemote>(settings, launcher, clock.clock());
};

TEST_F(OSAScriptRemoteTest, StartsWithTheConnectionErrorRecordAndRefreshesAfter500Ms) {
  auto initial = remote->getPlayerState();
  EXPECT_EQ(initial->at("title"), "No iTunes Connection");
  EXPECT_EQ(initial->at("error"), true);
  EXPECT_EQ(launcher->runs(), 0u);
  clock.advance(501);
  testing::internal::CaptureStderr();
  auto fetched = remote->getPlayerState();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("DATA: ") + kAnswer);
  EXPECT_EQ(launcher->commands(), (std::vector<std::vector<std::string>>{osascript::buildCommand("")}));
  EXPECT_EQ(fetched->at("artist"), "Some Artist");
  EXPECT_EQ(fetched->at("lastStateFetch"), clock.now());
  // Only 200 ms since the fetch, so the same record comes back and the run count stays at 1.
  clock.advance(200);
  EXPECT_EQ(remote->getPlayerState(), fetched);
  EXPECT_EQ(launcher->runs(), 1u);
}

TEST_F(OSAScriptRemoteTest, CommandsAreAlwaysSentAndTheirAnswerIsTheNewRecord) {
  clock.advance(501);
  remote->getPlayerState();  // playing, shuffle false, repeat off, volume 80
  // Clears the first fetch from the launcher, so the commands and the run count below start from
  // here.
  launcher->forget();
  testing::internal::CaptureStderr();
  test::sendEveryITunesCommand(*remote);
  // The scripted answer says 80 on each run, so the kept volume is 80 again even after the volume
  // of 0 was sent.
  remote->setVolume(80);   // the kept volume: nothing
  remote->setVolume(120);  // clamped to 100
  remote->enqueue(nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(commandsSent(), (std::vector<std::string>{"play", "play", "pause", "play next track", "play previous track",
                                                      "set song repeat to all", "set song repeat to off",
                                                      "set shuffle enabled to true", "set shuffle enabled to false",
                                                      "set sound volume to 0", "set sound volume to 100"}));
  launcher->answerWith("A, T, 1, paused, 2, 100, true, all\n");
  testing::internal::CaptureStderr();
  remote->setVolume(120);  // the kept record still says 80
  testing::internal::GetCapturedStderr();
  auto record = remote->getPlayerState();
  EXPECT_EQ(record->at("volume"), 100);
  EXPECT_EQ(record->at("shuffle"), true);
  // The kept volume is now 100, and 120 and 250 are both clamped to 100, so neither is sent. That
  // leaves the eleven commands listed above and the one volume change: 12.
  remote->setVolume(120);
  remote->setVolume(250);
  EXPECT_EQ(launcher->runs(), 12u);
}

TEST_F(OSAScriptRemoteTest, UnreadableAnswerFailsToTheCallerAndKeepsTheRecord) {
  auto initial = remote->getPlayerState();
  clock.advance(501);
  launcher->answerWith(std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_THROW(remote->getPlayerState(), ProcessRunError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DATA: null\n");

  // An AppleScript error reaches standard error only: the answer is empty.
  launcher->answerWith("");
  testing::internal::CaptureStderr();
  EXPECT_THROW(remote->play(), ProcessRunError);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, testing::StartsWith("DATA: \n"));
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote artist"));

  // Takes the clock back to where the first record was made, so it counts as fresh and can be read
  // without another run. The two runs are the failed poll and the failed play.
  clock.advance(-501);
  EXPECT_EQ(remote->getPlayerState(), initial);
  EXPECT_EQ(launcher->runs(), 2u);
}

}  // namespace
}  // namespace brelvox
