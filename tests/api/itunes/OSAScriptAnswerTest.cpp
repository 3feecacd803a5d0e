#include "api/itunes/OSAScriptAnswer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/ProcessLauncher.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

Json parse(const std::string& text) { return osascript::parseAnswer(text, 42); }

TEST(OSAScriptAnswerTest, CommandIsOsascriptWithFourScriptLines) {
  EXPECT_EQ(osascript::buildCommand("play next track"),
            (std::vector<std::string>{"osascript", "-e", "tell app \"iTunes\"", "-e", "play next track", "-e",
                                      "get {artist of current track, name of current track, duration of current "
                                      "track, player state, player position, sound volume, shuffle enabled, song "
                                      "repeat}",
                                      "-e", "end tell"}));
  EXPECT_EQ(osascript::buildCommand("")[4], "");
}

TEST(OSAScriptAnswerTest, AnswerGivesTheRecordWithItsKeysInOrder) {
  testing::internal::CaptureStderr();
  Json r = parse("Some Artist, Some Title, 245.6, playing, 12.9, 80, false, off\n");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  EXPECT_EQ(r.dump(), R"({"artist":"Some Artist","title":"Some Title","duration":245,"playerState":1,"position":12,)"
                      R"("volume":80,"shuffle":false,"repeat":false,"lastStateFetch":42})");
}

TEST(OSAScriptAnswerTest, ValuesReadAsTheyStand) {
  struct Case {
    const char* answer;
    int playerState;
    int volume;
    bool shuffle, repeat;
  };
  const Case cases[] = {
      {"A, T, 1, paused, 2, 80, true, one", 0, 80, true, true},
      {"A, T, 1, stopped, 2, 80, True, all", 0, 80, false, true},
      {"A, T, 1, Playing, 2, n/a, false, Off", 0, 0, false, true},
      {"A, T, 1, playing, 2", 1, 0, false, false},
      {"A, T, 1, playing, 2, 7, true, off, extra, values", 1, 7, true, false},
      {"A,,T,, 1,playing,2,,9,true,off", 1, 9, true, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Json r = parse(c.answer);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty()) << c.answer;
    EXPECT_EQ(r["artist"], "A") << c.answer;
    EXPECT_EQ(r["title"], "T") << c.answer;
    EXPECT_EQ(r["playerState"], c.playerState) << c.answer;
    EXPECT_EQ(r["volume"], c.volume) << c.answer;
    EXPECT_EQ(r["shuffle"], c.shuffle) << c.answer;
    EXPECT_EQ(r["repeat"], c.repeat) << c.answer;
  }
}

TEST(OSAScriptAnswerTest, CommaInANameShiftsTheValuesThatFollow) {
  testing::internal::CaptureStderr();
  Json shifted = parse("Crosby, Stills & Nash, Suite, 445.0, playing, 3, 70, true, all\n");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shifted["artist"], "Crosby");
  EXPECT_EQ(shifted["title"], "Stills & Nash");
  EXPECT_EQ(shifted["duration"], 0);  // read from "Suite"
  EXPECT_EQ(shifted["playerState"], 0);
  EXPECT_EQ(shifted["position"], 0);  // read from "playing"
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote duration: not a number: Suite"));
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote position: not a number: playing"));

  // An empty artist: the title moves into "artist".
  testing::internal::CaptureStderr();
  Json empty = parse(", Some Title, 245.6, playing, 12.9, 80, false, off\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(empty["artist"], "Some Title");
  EXPECT_EQ(empty["title"], "245.6");
}

TEST(OSAScriptAnswerTest, EmptyAnswerReportsTheMissingValuesThenFails) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(parse(""), ProcessRunError);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote artist"));
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote title"));
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote duration"));
  testing::internal::CaptureStderr();
  EXPECT_THROW(parse("A, T, 200\n"), ProcessRunError);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
}

}  // namespace
}  // namespace brelvox
