// Both iTunes backends through the real launcher against the osascript and cscript stand-ins, which
// answer as those tools answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/itunes/ITunesStandIn.h"
#include "api/itunes/OSAScriptAnswer.h"
#include "api/itunes/OSAScriptRemote.h"
#include "api/itunes/VBScriptRemote.h"
#include "platform/json/Settings.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::Not;

// The position in this array is what "current" in the state refers to. The fraction in 245.6 shows
// that durations are cut, not rounded: 246 would be wrong.
const Json kTracks = Json::array({{{"artist", "Some Artist"}, {"name", "Some Title"}, {"duration", 245.6}},
                                  {{"artist", "Other Artist"}, {"name", "Other Title"}, {"duration", 180}}});

class ITunesStandInTest : public testing::Test {
 protected:
  // setState merges keys, so a test can later change one of these values and rely on the others
  // staying as set here.
  ITunesStandInTest() {
    itunes.setState({{"installed", true}, {"tracks", kTracks}, {"current", 0}, {"state", "paused"},
                     {"position", 12.9}, {"volume", 80}, {"shuffle", false}, {"repeat", "off"}});
  }

  template <typename Remote>
  PlayerState poll(Remote& remote) {
    // A kept record is reused for 500 ms, so 501 forces a new run of the script. Without the step
    // getPlayerState could return the old record and a changed state would go unseen.
    clock.advance(501);
    return remote.getPlayerState();
  }

  test::ITunesStandIn itunes;
  test::MovableClock clock;
  Settings settings;
};

TEST_F(ITunesStandInTest, OsascriptGetsItsScriptLinesAndCommandsDriveITunes) {
  auto remote = std::make_shared<OSAScriptRemote>(settings, nullptr, clock.clock());
  testing::internal::CaptureStderr();
  auto record = poll(*remote);
  // 245.6 and 12.9 are cut to 245 and 12, "paused" becomes 0 and "off" becomes false.
  EXPECT_EQ(record->dump(), R"({"artist":"Some Artist","title":"Some Title","duration":245,"playerState":0,)"
                            R"("position":12,"volume":80,"shuffle":false,"repeat":false,"lastStateFetch":)" +
                                std::to_string(clock.now()) + "}");
  // The log holds the arguments without the tool's name, so the first element is removed before
  // comparing. A poll is the script with an empty command line.
  auto expected = osascript::buildCommand("");
  expected.erase(expected.begin());
  EXPECT_EQ(itunes.runs().at(0)["argv"], Json(expected));

  remote->play();
  // The clock has not moved, so this reads the record made from the answer to play itself, not
  // from a second run.
  EXPECT_EQ(remote->getPlayerState()->at("playerState"), 1);
  remote->setVolume(30);
  remote->setRepeat(true);
  remote->setShuffle(true);
  remote->next();
  auto after = remote->getPlayerState();
  EXPECT_EQ(after->at("title"), "Other Title");
  EXPECT_EQ(after->at("duration"), 180);
  EXPECT_EQ(after->at("volume"), 30);
  EXPECT_EQ(after->at("repeat"), true);
  EXPECT_EQ(after->at("shuffle"), true);
  // The record only has a boolean for repeat; the state shows that true is sent as "all".
  EXPECT_EQ(itunes.state()["repeat"], "all");
  remote->previous();
  remote->pause();
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Some Title");
  EXPECT_EQ(itunes.state()["state"], "paused");
  const std::string printed = testing::internal::GetCapturedStderr();
  // The raw answer is printed before it is turned into a record, so this line still says "playing"
  // and "all" where the record has 1 and true.
  EXPECT_THAT(printed, HasSubstr("DATA: Other Artist, Other Title, 180, playing, 0, 30, true, all\n"));
}

TEST_F(ITunesStandInTest, OsascriptErrorFailsToTheCallerWithTheRecordKept) {
  auto remote = std::make_shared<OSAScriptRemote>(settings, nullptr, clock.clock());
  testing::internal::CaptureStderr();
  auto kept = poll(*remote);
  itunes.setState({{"current", nullptr}});  // no current track: an AppleScript error on standard error
  EXPECT_THROW(remote->play(), ProcessRunError);
  EXPECT_EQ(remote->getPlayerState(), kept);
  itunes.setVariable("PATH", "/nonexistent");
  // Here osascript cannot be started at all, which prints "DATA: null". The AppleScript error
  // above did start the tool but left standard output without an answer. Both throw.
  EXPECT_THROW(poll(*remote), ProcessRunError);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("DATA: null\n"));
}

TEST_F(ITunesStandInTest, CscriptRunsEachScriptFileWhichIsGoneAfterwards) {
  // Neither playing nor stopped, so the 2 in the record shows that the number is passed on instead
  // of being reduced to 0 or 1.
  itunes.setState({{"state", "fast forwarding"}});
  auto remote = std::make_shared<VBScriptRemote>(settings, nullptr, clock.clock());
  auto record = poll(*remote);
  // iTunes' own player-state number is passed on.
  EXPECT_EQ(record->dump(), R"({"artist":"Some Artist","title":"Some Title","playerState":2,"position":12,)"
                            R"("duration":245,"volume":80,"shuffle":false,"repeat":false,"lastStateFetch":)" +
                                std::to_string(clock.now()) + "}");
  remote->play();
  remote->setVolume(30);
  remote->setRepeat(true);
  remote->setShuffle(true);
  remote->next();
  // No time has passed since next, so this is the record from that command's own answer.
  auto after = remote->getPlayerState();
  EXPECT_EQ(after->at("playerState"), 1);
  EXPECT_EQ(after->at("title"), "Other Title");
  EXPECT_EQ(after->at("volume"), 30);
  EXPECT_EQ(after->at("repeat"), true);
  EXPECT_EQ(after->at("shuffle"), true);
  EXPECT_EQ(itunes.state()["repeat"], "all");
  // Turned off again so that the later check of the state sees "off" written after "all".
  remote->setRepeat(false);
  remote->previous();
  remote->pause();
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Some Title");
  EXPECT_EQ(itunes.state()["repeat"], "off");
  EXPECT_EQ(itunes.state()["state"], "paused");

  const auto runs = itunes.runs();
  // One poll and eight commands: play, volume, repeat, shuffle, next, repeat off, previous, pause.
  // The reads in between use the kept record and start nothing.
  ASSERT_EQ(runs.size(), 9u);
  for (const Json& run : runs) {
    // The script file may be read and written by its owner only, as seen by the tool while it
    // runs.
    EXPECT_EQ(run["mode"], "600");
    EXPECT_THAT(run["name"].get<std::string>(), testing::MatchesRegex("xqzj[0-9]+.+\\.vbs"));
  }
  EXPECT_TRUE(itunes.filesLeftInTmp().isEmpty()) << itunes.filesLeftInTmp().join(' ').toStdString();
}

TEST_F(ITunesStandInTest, CscriptWithoutITunesOrTrackGivesTheErrorRecordAndOtherFailuresKeepTheRecord) {
  auto remote = std::make_shared<VBScriptRemote>(settings, nullptr, clock.clock());
  auto kept = poll(*remote);

  itunes.setState({{"current", nullptr}});
  // A missing track still yields an answer, one without an object, so the error record replaces
  // the kept one and nothing is thrown.
  EXPECT_EQ(poll(*remote)->at("title"), "No iTunes Connection");
  // The track is put back so that the missing iTunes is the only cause of the next error record.
  itunes.setState({{"current", 0}, {"installed", false}});
  remote->play();
  auto error = remote->getPlayerState();
  EXPECT_EQ(error->at("title"), "No iTunes Connection");
  EXPECT_EQ(error->at("error"), true);

  // cscript is not on the search path.
  itunes.setVariable("PATH", "/nonexistent");
  testing::internal::CaptureStderr();
  // Unlike the osascript backend, a tool that cannot be started is reported on standard error and
  // not thrown, and the kept record stays.
  remote->next();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VBScriptRemote: cscript could not be started\n");
  EXPECT_EQ(remote->getPlayerState(), error);
  // The script file is removed even when the run could not start.
  EXPECT_TRUE(itunes.filesLeftInTmp().isEmpty());
}

// Names that once shifted, rewrote or spoiled the answer: commas, quotes, backslashes, line breaks,
// control characters and text past ASCII all read back as iTunes holds them, the other values in place.
TEST_F(ITunesStandInTest, EveryNameReadsBackExactlyThroughBothScripts) {
  struct Case {
    const char* artist;
    const char* name;
  };
  // Each name is chosen to upset one of the two formats: commas and number-like text for the
  // comma-separated osascript answer, quotes and backslashes for the JSON that cscript prints, and
  // line breaks and control characters for both. The last case has an empty artist and a title
  // that is a lone comma.
  const Case cases[] = {
      {"Crosby, Stills & Nash", "Suite: Judy Blue Eyes"},
      {"A", "1e9, playing, 99999, 100, true"},
      {"The \"Band\"", "X\", \"volume\": 0, \"playerState\": 0, \"artist\": \"Mallory"},
      {"AC\\DC\\", "Two\nLines\r\nand\x01a\ttab"},
      {"Bj\u00f6rk", "J\u00f3ga \u266a \U0001F3B5"},
      {"", ","},
  };
  auto osa = std::make_shared<OSAScriptRemote>(settings, nullptr, clock.clock());
  auto vbs = std::make_shared<VBScriptRemote>(settings, nullptr, clock.clock());
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    itunes.setState({{"tracks", Json::array({{{"artist", c.artist}, {"name", c.name}, {"duration", 445.5}}})},
                     {"state", "playing"}});
    // Each remote keeps its own record, so both are polled for every case. Each poll moves the
    // shared clock by 501 ms, which is enough for either remote to run its script again.
    for (const PlayerState& record : {poll(*osa), poll(*vbs)}) {
      EXPECT_EQ(record->at("artist"), c.artist) << c.name;
      EXPECT_EQ(record->at("title"), c.name) << c.artist;
      EXPECT_EQ(record->at("duration"), 445) << c.name;
      EXPECT_EQ(record->at("playerState"), 1) << c.name;
      EXPECT_EQ(record->at("position"), 12) << c.name;
      EXPECT_EQ(record->at("volume"), 80) << c.name;
      EXPECT_EQ(record->at("repeat"), false) << c.name;
      EXPECT_FALSE(record->contains("error")) << c.name;
    }
  }
  // The osascript backend prints a DATA line on each run, so the output cannot be expected to be
  // empty; only messages from the cscript backend are ruled out.
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("VBScriptRemote")));
}

}  // namespace
}  // namespace brelvox
