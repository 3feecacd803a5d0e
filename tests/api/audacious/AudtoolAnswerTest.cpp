/*
 * Checks the two halves of talking to audtool: the command line that asks for names and values,
 * and the parser that turns the printed lines into a record. The helpers build an answer as
 * artist, mark, title, mark and six value lines, and parse() reads it with a fixed fetch time of
 * 42. A blank answer gives the error record, while one with missing lines or unmatched marks
 * throws. Stderr is captured where a test has to tell a reported bad number from a silent zero.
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
  // The last line gets a line feed too, so an empty name still takes up a line of its own.
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The song's length in milliseconds, which audtool prints after each name.
const char* const kMark = "241900";

// The answer for the names and the six value lines.
std::string answerOf(const std::string& artist, const std::string& title, const std::vector<std::string>& values) {
  // The same mark follows both names, since the parser matches the two to find where the artist
  // ends.
  std::vector<std::string> lines{artist, kMark, title, kMark};
  lines.insert(lines.end(), values.begin(), values.end());
  return answerOf(lines);
}

Json parse(const std::string& text) { return audtool::parseAnswer(text, 42, kTitle); }

TEST(AudtoolAnswerTest, CommandIsToolThenActionsThenTheNameAndValueQueries) {
  // The length in frames is asked for twice, once after each name, and that gives the marks. The
  // twelve query words print ten lines, because each tuple query takes its field name as a second
  // word.
  EXPECT_EQ(audtool::buildCommand("/usr/bin/audtool", {"set-volume", "40"}),
            (std::vector<std::string>{"/usr/bin/audtool", "set-volume", "40", "current-song-tuple-data", "artist",
                                      "current-song-length-frames", "current-song-tuple-data", "title",
                                      "current-song-length-frames", "current-song-length-seconds", "playback-status",
                                      "current-song-output-length-seconds", "get-volume", "playlist-repeat-status",
                                      "playlist-shuffle-status"}));
  // One word for the tool and twelve for the queries.
  EXPECT_EQ(audtool::buildCommand("audtool", {}).size(), 13u);
}

// Names come field by field, so whatever they hold is kept whole.
TEST(AudtoolAnswerTest, NamesAreTakenWholeWhateverTheyHold) {
  struct Case {
    const char* artist;
    const char* title;
  };
  // In the last case the title itself equals the mark, so the lines before the values are Number,
  // mark, mark, mark. The artist has to end at the first mark for the title to come out as 241900;
  // ending it at a later one would move a mark into the artist.
  const Case cases[] = {
      {"X - Y", "Back - In - Black (2011 - Remaster)"},
      {"Crosby - Stills - Nash", "Teach Your Children - Live, 1970"},
      {"AC-DC", "Back in Black"},
      {"", "Radio Stream"},
      {"  Spaced  Artist ", "  Spaced  Stream "},
      {"Artist", "Title -"},
      {" - ", " - "},
      {"", ""},
      {"Number", kMark},
  };
  for (const Case& c : cases) {
    Json r = parse(answerOf(c.artist, c.title, {"241.9", "playing", "12", "80", "on", "off"}));
    EXPECT_EQ(r["artist"], c.artist) << c.title;
    EXPECT_EQ(r["title"], c.title) << c.title;
    EXPECT_EQ(r["duration"], 241) << c.title;
  }
}

TEST(AudtoolAnswerTest, FullAnswerGivesTheRecordWithItsKeysInOrder) {
  // The capture shows that a good answer prints no complaint about its numbers.
  testing::internal::CaptureStderr();
  Json r = parse(answerOf("Ann Alpha", "Sunrise Song", {"241.9", "playing", "12", "80", "on", "off"}));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  // Comparing the dumped text also pins the key order, which differs from the error record's: here
  // duration and position come before playerState.
  EXPECT_EQ(r.dump(), R"({"artist":"Ann Alpha","title":"Sunrise Song","duration":241,"position":12,"playerState":1,)"
                      R"("volume":80,"repeat":true,"shuffle":false,"lastStateFetch":42})");
}

TEST(AudtoolAnswerTest, EmptyLinesAreSkippedAndCrLfEndsALine) {
  // The artist is empty here, so the answer starts with a blank line that must not shift the title
  // into the artist's place.
  const Json compact = parse(answerOf("", "Radio Stream", {"0", "paused", "5", "50", "off", "on"}));
  EXPECT_EQ(parse("\n241900\n\nRadio Stream\n\n241900\n\n0\npaused\n\n5\n50\noff\non\n\n"), compact);
  EXPECT_EQ(parse("\r\n241900\r\nRadio Stream\r\n241900\r\n0\r\npaused\r\n5\r\n50\r\noff\r\non\r\n"), compact);
  // Guards against all three texts being misread in the same way, which the comparisons above
  // would not notice.
  EXPECT_EQ(compact["title"], "Radio Stream");
}

TEST(AudtoolAnswerTest, NumberLinesAreTruncatedAndBadOnesPrintedAsZero) {
  struct Case {
    const char* line;
    int64_t seconds;
    bool printed;
  };
  // Fractions are cut toward zero, so -3.7 gives -3 and .5 gives 0 without a message. The whole
  // line has to be a plain decimal number: inf and 0x10, which strtod would accept, are refused,
  // as are trailing letters and 1e400, which is too large for a double.
  const Case cases[] = {
      {"241.9", 241, false}, {"-3.7", -3, false}, {"1e2", 100, false},  {"+5", 5, false},  {" 7 ", 7, false},
      {"5.", 5, false},      {".5", 0, false},    {"2.5E-1", 0, false}, {"n/a", 0, true},  {"inf", 0, true},
      {"0x10", 0, true},     {"1e", 0, true},     {"--1", 0, true},     {"1e400", 0, true}, {"12s", 0, true},
  };
  for (const Case& c : cases) {
    // GoogleTest allows one stderr capture at a time, so each pass must fetch its text before the
    // next one starts.
    testing::internal::CaptureStderr();
    // The same text serves as duration and position, so both fields are checked and a bad line
    // must be reported under both names.
    Json r = parse(answerOf("", "Song", {c.line, "playing", c.line, "1", "off", "off"}));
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
  // Only "playing" in lower case counts as playing, and repeat and shuffle are on unless the line
  // is "off" in lower case; blanks around either are ignored. That makes "all" and "OFF" both read
  // as on. An unreadable volume gives 0 without a message, and so does 2147483648, one more than a
  // 32-bit int can hold.
  const Case cases[] = {
      {{"playing", "1", "80", "off", "off"}, 1, 80, false, false},
      {{"paused", "1", "80", "on", "on"}, 0, 80, true, true},
      {{"stopped", "1", "0", "all", "off"}, 0, 0, true, false},
      {{"Playing", "1", "n/a", "Off", "OFF"}, 0, 0, true, true},
      {{" playing ", "1", "+7", " off ", "off"}, 1, 7, false, false},
      {{"playing", "1", "2147483648", "off", "off"}, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    // The 10 is the duration; the five entries of the tail complete the six value lines.
    std::vector<std::string> values{"10"};
    values.insert(values.end(), c.tail.begin(), c.tail.end());
    testing::internal::CaptureStderr();
    Json r = parse(answerOf("", "Song", values));
    const std::string name = c.tail[0] + "/" + c.tail[2];
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty()) << name;
    EXPECT_EQ(r["playerState"], c.playerState) << name;
    EXPECT_EQ(r["volume"], c.volume) << name;
    EXPECT_EQ(r["repeat"], c.repeat) << name;
    EXPECT_EQ(r["shuffle"], c.shuffle) << name;
  }
}

// Names are free text; the six value lines after them are read from the end and each name ends at its
// mark, so names with line breaks (or none at all) cannot move a value into the wrong place.
TEST(AudtoolAnswerTest, NamesWithLineBreaksLeaveTheValuesInPlace) {
  struct Case {
    const char* answer;
    const char* artist;
    const char* title;
  };
  // In the first case the last six lines are 185 to off and the 9 before them is the mark. The
  // earlier 9 ends the artist, leaving AC and DC on one side and Two and Lines on the other.
  // Breaks inside a name come back as a single line feed even if they were CR LF, and the last
  // case shows that the final line needs no line feed.
  const Case cases[] = {
      {"AC\nDC\n9\nTwo\nLines\n9\n185\nplaying\n42\n70\non\noff\n", "AC\nDC", "Two\nLines"},
      {"A\r\n9\r\nOne\r\nTwo\r\nThree\r\n9\r\n185\r\nplaying\r\n42\r\n70\r\non\r\noff\r\n", "A", "One\nTwo\nThree"},
      {"\n9\nEnds With A Break\n\n9\n185\nplaying\n42\n70\non\noff\n", "", "Ends With A Break"},
      {"\n9\n\n9\n185\nplaying\n42\n70\non\noff\n", "", ""},
      {"9\n9\n185\nplaying\n42\n70\non\noff", "", ""},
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
  // Blanks alone count as no answer, unlike the short answers below, which throw.
  for (const char* blank : {"", " \n\t\r\n "}) {
    Json r = parse(blank);
    EXPECT_EQ(r.dump(), R"({"artist":"ERROR","title":"No Audacious Connection","playerState":0,"duration":0,)"
                        R"("position":0,"volume":0,"repeat":false,"shuffle":false,"lastStateFetch":42,"error":true})");
  }
}

// Which value or name is missing from a short answer cannot be told, so none of it is taken.
TEST(AudtoolAnswerTest, AnswerWithoutSixValueLinesOrBothNameMarksFails) {
  // In the third answer, six lines counted from the end would begin at Song and leave a single 9
  // for two names. The fourth has six lines, but one is blank and is not counted. The last has all
  // ten, yet its marks 9 and 8 do not match, so the end of the artist cannot be found.
  for (const char* answer : {"Song\n", "A\n9\nSong\n9\n241\n", "A\n9\nSong\n9\n10\nplaying\n1\n55\n",
                             "10\nplaying\n1\n\n55\noff\n", "Song\n10\nplaying\n1\n55\noff\non\n",
                             "A\n9\nSong\n8\n10\nplaying\n1\n55\noff\non\n"})
    EXPECT_THROW(parse(answer), ProcessRunError) << answer;
}

}  // namespace
}  // namespace brelvox
