/*
 * Checks the osascript command line and the reading of its one-line, comma-separated answer. The
 * two halves depend on each other: the script escapes artist and title before printing them, and
 * the parser splits at bare commas and then undoes the escapes. Values are taken by position, so
 * their order in the script's final query must match the order the parser expects. Several tests
 * also capture standard error, since some unreadable values are reported there and others are
 * silently replaced.
 */
#include "api/itunes/OSAScriptAnswer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/ProcessLauncher.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

Json parse(const std::string& text) { return osascript::parseAnswer(text, 42); }

TEST(OSAScriptAnswerTest, CommandIsOsascriptWithTheEscapeHandlerThenFourScriptLines) {
  const auto command = osascript::buildCommand("play next track");
  const size_t handlerLines = osascript::escapeHandler().size();
  // One element for the tool, then an "-e" and a script line for each handler line and for the
  // four lines after it.
  ASSERT_EQ(command.size(), 1 + 2 * (handlerLines + 4));
  EXPECT_EQ(command[0], "osascript");
  for (size_t i = 0; i < handlerLines; ++i) {
    EXPECT_EQ(command[1 + 2 * i], "-e");
    EXPECT_EQ(command[2 + 2 * i], osascript::escapeHandler()[i]);
  }
  // The last eight elements are the four "-e" pairs. Only artist and title go through esc, since
  // they alone are free text; the order of the list is the order of the values in the answer.
  EXPECT_EQ(std::vector<std::string>(command.end() - 8, command.end()),
            (std::vector<std::string>{"-e", "tell app \"iTunes\"", "-e", "play next track", "-e",
                                      "get {my esc(artist of current track), my esc(name of current track), "
                                      "duration of current track, player state, player position, sound volume, "
                                      "shuffle enabled, song repeat}",
                                      "-e", "end tell"}));
  // The fifth element from the end is the command line. An empty command keeps its place as an
  // empty line, so this position holds for a plain poll too.
  EXPECT_EQ(osascript::buildCommand("").end()[-5], "");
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
  // Comparison is by exact case: only "playing" gives 1 and only "true" turns shuffle on, while
  // repeat is on for whatever is not "off", even "Off". Five values are enough; a missing volume,
  // shuffle or repeat reads as 0 or false without a message. Values past the eighth are ignored,
  // and the space after a comma is optional.
  const Case cases[] = {
      {"A, T, 1, paused, 2, 80, true, one", 0, 80, true, true},
      {"A, T, 1, stopped, 2, 80, True, all", 0, 80, false, true},
      {"A, T, 1, Playing, 2, n/a, false, Off", 0, 0, false, true},
      {"A, T, 1, playing, 2", 1, 0, false, false},
      {"A, T, 1, playing, 2, 7, true, off, extra, values", 1, 7, true, false},
      {"A,T,1,playing,2,9,true,off", 1, 9, true, false},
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

// The script escapes backslashes, commas and line breaks in the names, so only bare commas part values.
TEST(OSAScriptAnswerTest, EscapedNamesReadBackWithTheValuesInPlace) {
  struct Case {
    const char* answer;
    const char* artist;
    const char* title;
  };
  // A backslash keeps the next character from acting as a separator: "T\, 445.0, 445.0" gives the
  // title "T, 445.0" and then the duration. An escaped backslash right before a comma, as in
  // "slash\\,", leaves that comma bare, so it does separate. \n and \r become line breaks, other
  // escaped characters such as \q just lose the backslash, and an empty artist still holds its
  // place.
  const Case cases[] = {
      {"Crosby\\, Stills & Nash, Suite: Judy Blue Eyes, 445.0, playing, 3, 70, true, all\n", "Crosby, Stills & Nash",
       "Suite: Judy Blue Eyes"},
      {"A, 1e9\\, playing\\, 99999\\, 100\\, true, 445.0, playing, 3, 70, true, all\n", "A",
       "1e9, playing, 99999, 100, true"},
      {", Some Title, 445.0, playing, 3, 70, true, all\n", "", "Some Title"},
      {"Back\\\\slash\\\\, Two\\nLines\\r\\nEnd, 445.0, playing, 3, 70, true, all\n", "Back\\slash\\", "Two\nLines\r\nEnd"},
      {"\"Quoted\" Ärtist, Ünïcødé ♪, 445.0, playing, 3, 70, true, all\n", "\"Quoted\" Ärtist", "Ünïcødé ♪"},
      {"Odd \\q, T\\, 445.0, 445.0, playing, 3, 70, true, all\n", "Odd q", "T, 445.0"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Json r = parse(c.answer);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty()) << c.answer;
    EXPECT_EQ(r["artist"], c.artist) << c.answer;
    EXPECT_EQ(r["title"], c.title) << c.answer;
    EXPECT_EQ(r["duration"], 445) << c.answer;
    EXPECT_EQ(r["playerState"], 1) << c.answer;
    EXPECT_EQ(r["position"], 3) << c.answer;
    EXPECT_EQ(r["volume"], 70) << c.answer;
    EXPECT_EQ(r["repeat"], true) << c.answer;
  }
}

TEST(OSAScriptAnswerTest, EmptyAnswerReportsTheMissingValuesThenFails) {
  testing::internal::CaptureStderr();
  // The three missing values are each reported before the exception, so the capture has to
  // surround the throwing call.
  EXPECT_THROW(parse(""), ProcessRunError);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote artist"));
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote title"));
  EXPECT_THAT(printed, HasSubstr("OSAScriptRemote duration"));
  testing::internal::CaptureStderr();
  // The first three values are readable, so nothing is printed, but the answer is still too short
  // to make a record.
  EXPECT_THROW(parse("A, T, 200\n"), ProcessRunError);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
}

}  // namespace
}  // namespace brelvox
