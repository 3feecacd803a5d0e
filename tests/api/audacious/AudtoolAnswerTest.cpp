/*
 * Checks how the audtool command line is put together and how the text it prints becomes a player
 * record. Most tests join a song line and six value lines with answerOf, hand the text to parse,
 * and compare fields or the dumped JSON. The value lines stand in the same order as the queries in
 * the command, so a change to one side must be made on the other. Some tests also capture standard
 * error, because whether a bad value is reported is part of what is checked.
 */
#include "api/audacious/AudtoolAnswer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/ProcessLauncher.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

const char* const kTitle = "No Audacious Connection";

// An answer whose lines are the given ones, each ended by a line feed.
std::string answerOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The 42 is the fetch time and comes back as lastStateFetch, so whole records can be compared as
// fixed text.
Json parse(const std::string& text) { return audtool::parseAnswer(text, 42, kTitle); }

TEST(AudtoolAnswerTest, CommandIsToolThenActionsThenTheSevenQueries) {
  // The order of the queries decides which printed line holds which value: song, duration, status,
  // position, volume, repeat, shuffle. Actions go before them, so the values printed already
  // reflect the action.
  EXPECT_EQ(audtool::buildCommand("/usr/bin/audtool", {"set-volume", "40"}),
            (std::vector<std::string>{"/usr/bin/audtool", "set-volume", "40", "current-song",
                                      "current-song-length-seconds", "playback-status",
                                      "current-song-output-length-seconds", "get-volume", "playlist-repeat-status",
                                      "playlist-shuffle-status"}));
  // With no actions the command is the tool and its seven queries, hence 8.
  EXPECT_EQ(audtool::buildCommand("audtool", {}).size(), 8u);
}

TEST(AudtoolAnswerTest, SongLineGivesArtistAndTitle) {
  struct Case {
    const char* line;
    const char* artist;
    const char* title;
  };
  // The artist ends at the first " - " and the title starts after the last one, so a middle part
  // such as an album is dropped. A hyphen without a space on both sides does not separate: "AC-DC"
  // stays whole and "Title -" keeps its end. With no separator the whole line is the title, its
  // spaces untouched, and the artist is empty.
  const Case cases[] = {
      {"AC-DC - Back in Black", "AC-DC", "Back in Black"},
      {"AC-DC - B - Back in Black", "AC-DC", "Back in Black"},
      {"Jay-Z - The Black Album - 99 Problems", "Jay-Z", "99 Problems"},
      {"Nobody - Somebody - Anybody", "Nobody", "Anybody"},
      {"Artist -  - Title", "Artist", "Title"},
      {"Radio Stream", "", "Radio Stream"},
      {"Jean-Michel", "", "Jean-Michel"},
      {"  Spaced  Stream ", "", "  Spaced  Stream "},
      {"Artist - Title -", "Artist", "Title -"},
      {"-Intro - Song", "-Intro", "Song"},
      {" - Album - Title", "", "Title"},
      {" - ", "", ""},
  };
  for (const Case& c : cases) {
    auto song = audtool::splitSong(c.line);
    EXPECT_EQ(song.artist, c.artist) << c.line;
    EXPECT_EQ(song.title, c.title) << c.line;
  }
}

TEST(AudtoolAnswerTest, FullAnswerGivesTheRecordWithItsKeysInOrder) {
  testing::internal::CaptureStderr();
  Json r = parse(answerOf({"Ann Alpha - First Album - Sunrise Song", "241.9", "playing", "12", "80", "on", "off"}));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  // Comparing the dumped text checks key order as well as values. The status is the third line of
  // the answer, yet playerState comes after position in the record.
  EXPECT_EQ(r.dump(), R"({"artist":"Ann Alpha","title":"Sunrise Song","duration":241,"position":12,"playerState":1,)"
                      R"("volume":80,"repeat":true,"shuffle":false,"lastStateFetch":42})");
}

TEST(AudtoolAnswerTest, EmptyLinesAreSkippedAndCrLfEndsALine) {
  const Json compact = parse(answerOf({"Radio Stream", "0", "paused", "5", "50", "off", "on"}));
  // Blank lines do not count as values, wherever they stand, so this text still has one song line
  // and six value lines.
  EXPECT_EQ(parse("\n\nRadio Stream\n\n\n0\npaused\n\n5\n50\noff\non\n\n"), compact);
  EXPECT_EQ(parse("Radio Stream\r\n0\r\npaused\r\n5\r\n50\r\noff\r\non\r\n"), compact);
  EXPECT_EQ(compact["title"], "Radio Stream");
}

TEST(AudtoolAnswerTest, NumberLinesAreTruncatedAndBadOnesPrintedAsZero) {
  struct Case {
    const char* line;
    int64_t seconds;
    bool printed;
  };
  // Fractions are cut toward zero, so -3.7 gives -3 and .5 gives 0 without a message. Text that is
  // not wholly a plain decimal number gives 0 and is printed, including "inf" and "0x10", which
  // C's strtod would accept, and "1e400", which is too large for a double.
  const Case cases[] = {
      {"241.9", 241, false}, {"-3.7", -3, false}, {"1e2", 100, false},  {"+5", 5, false},  {" 7 ", 7, false},
      {"5.", 5, false},      {".5", 0, false},    {"2.5E-1", 0, false}, {"n/a", 0, true},  {"inf", 0, true},
      {"0x10", 0, true},     {"1e", 0, true},     {"--1", 0, true},     {"1e400", 0, true}, {"12s", 0, true},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // The same text serves as duration and position, so one run checks both fields, and a bad
    // value must be reported once under each name.
    Json r = parse(answerOf({"Song", c.line, "playing", c.line, "1", "off", "off"}));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r["duration"], c.seconds) << c.line;
    EXPECT_EQ(r["position"], c.seconds) << c.line;
    if (c.printed) {
      EXPECT_THAT(printed, HasSubstr("AudaciousRemote duration")) << c.line;
      EXPECT_THAT(printed, HasSubstr("AudaciousRemote position")) << c.line;
    } else {
      EXPECT_THAT(printed, IsEmpty()) << c.line;
    }
  }
}

TEST(AudtoolAnswerTest, StatusVolumeAndSwitchesReadAsTheyStand) {
  struct Case {
    std::vector<std::string> tail;  // status, position, volume, repeat, shuffle
    int playerState;
    int volume;
    bool repeat, shuffle;
  };
  // Only "playing", in lower case and with outer spaces ignored, gives state 1. The switches work
  // the other way round: whatever is not exactly "off" after trimming counts as on, so "all",
  // "Off" and "OFF" are true. A volume that cannot be read, or 2147483648, one past the largest
  // 32-bit int, becomes 0 without a message, unlike a bad duration or position.
  const Case cases[] = {
      {{"playing", "1", "80", "off", "off"}, 1, 80, false, false},
      {{"paused", "1", "80", "on", "on"}, 0, 80, true, true},
      {{"stopped", "1", "0", "all", "off"}, 0, 0, true, false},
      {{"Playing", "1", "n/a", "Off", "OFF"}, 0, 0, true, true},
      {{" playing ", "1", "+7", " off ", "off"}, 1, 7, false, false},
      {{"playing", "1", "2147483648", "off", "off"}, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    // Song and duration are fixed here; the five entries of the tail complete the seven lines.
    std::vector<std::string> lines{"Song", "10"};
    lines.insert(lines.end(), c.tail.begin(), c.tail.end());
    testing::internal::CaptureStderr();
    Json r = parse(answerOf(lines));
    const std::string name = c.tail[0] + "/" + c.tail[2];
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty()) << name;
    EXPECT_EQ(r["playerState"], c.playerState) << name;
    EXPECT_EQ(r["volume"], c.volume) << name;
    EXPECT_EQ(r["repeat"], c.repeat) << name;
    EXPECT_EQ(r["shuffle"], c.shuffle) << name;
  }
}

// The song line is free text; the six value lines after it are read from the end, so a title with line
// breaks (or none at all) cannot move a value into the wrong place.
TEST(AudtoolAnswerTest, SongTextWithLineBreaksLeavesTheValuesInPlace) {
  struct Case {
    const char* answer;
    const char* artist;
    const char* title;
  };
  // The last six lines are the values and what is left before them is the song. In the first case
  // that leaves "AC-DC - Live - Two\nLines", which splits into "AC-DC" and "Two\nLines". CR LF
  // inside a title becomes a bare line feed, and a blank line at the end of the song text is
  // dropped. With exactly six lines there is no song, so artist and title are empty.
  const Case cases[] = {
      {"AC-DC - Live - Two\nLines\n185\nplaying\n42\n70\non\noff\n", "AC-DC", "Two\nLines"},
      {"A - B - One\r\nTwo\r\nThree\r\n185\r\nplaying\r\n42\r\n70\r\non\r\noff\r\n", "A", "One\nTwo\nThree"},
      {"Ends With A Break\n\n185\nplaying\n42\n70\non\noff\n", "", "Ends With A Break"},
      {"\n185\nplaying\n42\n70\non\noff\n", "", ""},
      {"185\nplaying\n42\n70\non\noff", "", ""},
  };
  for (const Case& c : cases) {
    Json r = parse(c.answer);
    EXPECT_EQ(r["artist"], c.artist) << c.answer;
    EXPECT_EQ(r["title"], c.title) << c.answer;
    EXPECT_EQ(r["duration"], 185) << c.answer;
    EXPECT_EQ(r["playerState"], 1) << c.answer;
    EXPECT_EQ(r["position"], 42) << c.answer;
    EXPECT_EQ(r["volume"], 70) << c.answer;
    EXPECT_EQ(r["repeat"], true) << c.answer;
    EXPECT_EQ(r["shuffle"], false) << c.answer;
  }
}

TEST(AudtoolAnswerTest, BlankAnswerIsTheErrorRecord) {
  // White space alone counts as no answer and gives the error record, whereas an answer with some
  // but too few lines throws.
  for (const char* blank : {"", " \n\t\r\n "}) {
    Json r = parse(blank);
    EXPECT_EQ(r.dump(), R"({"artist":"ERROR","title":"No Audacious Connection","playerState":0,"duration":0,)"
                        R"("position":0,"volume":0,"repeat":false,"shuffle":false,"lastStateFetch":42,"error":true})");
  }
}

// Which value is missing from a short answer cannot be told, so none of it is taken.
TEST(AudtoolAnswerTest, AnswerWithFewerThanSixValueLinesFails) {
  // None of these has more than five lines that are not blank. The last one has six line feeds,
  // but its blank line does not count, which leaves five values.
  for (const char* answer : {"Song\n", "Song\n241\n", "Song\n10\nplaying\n", "Song\n10\nplaying\n1\n55\n",
                             "10\nplaying\n1\n\n55\noff\n"})
    EXPECT_THROW(parse(answer), ProcessRunError) << answer;
}

}  // namespace
}  // namespace brelvox
