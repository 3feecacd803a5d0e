/*
 * Checks the functions that turn server reply lines into values and text into command arguments.
 * Lines become pairs through parseKeyValues or songs through parseSongs, the number readers
 * interpret single values, and buildStateRecord joins a status and a current song into one record.
 * Everything is called directly on literal input, so no server is needed and the tests share no
 * state.
 */
#include "api/mpd/MPDProtocol.h"

#include <gtest/gtest.h>

namespace brelvox::mpd {
namespace {

KeyValues kv(const std::vector<std::string>& lines) { return parseKeyValues(lines); }

TEST(MPDProtocol, QuoteEscapesBackslashesAndDoubleQuotes) {
  // The five characters a"b\c become nine: a backslash goes before the inner quote and before the
  // inner backslash, then quotes surround the whole.
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote(""), R"("")");
  EXPECT_EQ(quote("Zoë"), "\"Zoë\"");
}

TEST(MPDProtocol, KeyValuesSplitAtTheFirstColonAndKeepTheFirstPlaceOfARepeatedKey) {
  // A repeated key overwrites the value but not the position: volume stays first and ends as 70.
  // Lines without a colon or with an empty key are dropped, and both key and value are trimmed.
  KeyValues pairs = kv({"volume: 50", "no colon here", ": colon first", "time:93:245", "volume:  70 ", "",
                        "Title : a: b"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"volume", "70"}, {"time", "93:245"}, {"Title", "a: b"}};
  EXPECT_EQ(pairs.pairs(), expected);
  EXPECT_EQ(pairs.get("volume"), "70");
  EXPECT_EQ(pairs.get("Volume"), std::nullopt);
}

TEST(MPDProtocol, SongsBeginAtEveryFileLineAndDropWhatComesBefore) {
  // The key that opens a song matches in any letter case, so "FILE" starts the second one, yet
  // get() needs the exact spelling.
  auto songs = parseSongs({"Artist: stray", "file: a.flac", "Artist: Ann", "Title: One", "FILE: b.flac",
                           "Title: Two", "no colon"});
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0].get("file"), "a.flac");
  EXPECT_EQ(songs[0].get("Artist"), "Ann");
  EXPECT_EQ(songs[1].get("FILE"), "b.flac");
  EXPECT_EQ(songs[1].get("Artist"), std::nullopt);
  EXPECT_EQ(songs[1].get("Title"), "Two");
  EXPECT_TRUE(parseSongs({"Artist: x"}).empty());
}

TEST(MPDProtocol, NumberReaders) {
  struct Seconds {
    // Tried in order until one parses, with 0 if none does.
    std::vector<std::optional<std::string_view>> candidates;
    int64_t expected;
  };
  // Halves round upwards, so 7.5 gives 8 and -0.5 gives 0, not -1. Exponents, hex, "nan" and "inf"
  // do not count as numbers.
  const Seconds seconds[] = {
      {{"245.5"}, 246},         {{"12.4"}, 12},           {{" 7.5 "}, 8},        {{"-0.5"}, 0},
      {{std::nullopt, "93"}, 93}, {{"", "abc", "3"}, 3},   {{"1e3", "nan", "0x10", "inf"}, 0},
      {{}, 0},                  {{"+2.5"}, 3},
  };
  for (const auto& c : seconds) {
    int64_t got = parseSeconds(c.candidates);
    EXPECT_EQ(got, c.expected) << c.candidates.size() << " candidates, first " << (c.candidates.empty() ? "-" : c.candidates[0].value_or("(none)"));
  }
  EXPECT_EQ(parseInt(" 42 "), 42);
  EXPECT_EQ(parseInt("-1"), -1);
  // parseInt turns unusable text into 0, whereas parseDecimal throws, so a caller of parseInt
  // cannot tell a bad value from a real zero.
  EXPECT_EQ(parseInt("4.5"), 0);
  EXPECT_EQ(parseInt(std::nullopt), 0);
  EXPECT_EQ(parseDecimal("8192"), 8192);
  EXPECT_EQ(parseDecimal("-1"), -1);
  EXPECT_THROW(parseDecimal("12a"), NumberFormatError);
  EXPECT_THROW(parseDecimal(""), NumberFormatError);
}

TEST(MPDProtocol, TextHelpers) {
  EXPECT_EQ(splitColon("93:245"), "93");
  EXPECT_EQ(splitColon("93"), "93");
  EXPECT_EQ(splitColon(":::"), std::nullopt);
  EXPECT_EQ(splitColon(std::nullopt), std::nullopt);
  EXPECT_EQ(stripPrefix("Invalid MPD greeting: OK"), "OK");
  EXPECT_EQ(stripPrefix("ACK [3@0] {password} incorrect password"), "ACK [3@0] {password} incorrect password");
  EXPECT_EQ(stripPrefix(std::nullopt), "MPD error");
  EXPECT_EQ(trim("\t x \r\n"), "x");
}

TEST(MPDProtocol, StateRecordFromStatusAndCurrentSong) {
  struct Case {
    std::vector<std::string> status, song;
    Json expected;  // only the keys named here are compared
  };
  // The second case has no elapsed line, so position 93 comes from the part of "93:245" before the
  // colon. In the third, "repeat: true" counts as off because the flag is expected as "1", and
  // volume -1 passes through unchanged.
  const Case cases[] = {
      {{"state: play", "volume: 55", "repeat: 1", "random: 0", "duration: 245.5", "elapsed: 12.4"},
       {"Artist: Ann", "Title: One", "file: a.flac"},
       {{"artist", "Ann"}, {"title", "One"}, {"playerState", 1}, {"duration", 246}, {"position", 12},
        {"volume", 55}, {"repeat", true}, {"shuffle", false}}},
      {{"state: pause", "random: 1", "time: 93:245"}, {"Time: 245"},
       {{"artist", ""}, {"title", ""}, {"playerState", 0}, {"duration", 245}, {"position", 93}, {"volume", 0},
        {"repeat", false}, {"shuffle", true}}},
      {{"state: stop", "volume: -1", "repeat: true"}, {"duration: 10.0"},
       {{"playerState", 0}, {"duration", 10}, {"position", 0}, {"volume", -1}, {"repeat", false}}},
      {{"State: play"}, {}, {{"playerState", 0}}},
  };
  for (const auto& c : cases) {
    Json record = buildStateRecord(kv(c.status), kv(c.song), 1234);
    EXPECT_EQ(record["lastStateFetch"], 1234);
    EXPECT_FALSE(record.contains("error"));
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_TRUE(json::strictEquals(record[it.key()], it.value())) << it.key() << " in " << record.dump();
  }
}

}  // namespace
}  // namespace brelvox::mpd
