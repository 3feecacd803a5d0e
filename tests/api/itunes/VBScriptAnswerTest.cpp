/*
 * Checks the script text handed to cscript and the reading of what it prints. The script writes a
 * marker, runs the command and prints one object; the parser looks for the object after the
 * marker, turns VBScript's True and False into JSON booleans, deals with broken surrogate escapes
 * and adds the fetch time. Output with no object gives the error record, while an object that does
 * not parse throws ProcessRunError.
 */
#include "api/itunes/VBScriptAnswer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/ProcessLauncher.h"

namespace brelvox {
namespace {

// The script host prints this ahead of the script's own output, so the parser has to find the
// marker first.
const char* const kBanner =
    "Microsoft (R) Windows Script Host Version 5.812\r\nCopyright (C) Microsoft Corporation. All rights reserved."
    "\r\n\r\n";
// True and False are capitalised, as VBScript's CStr prints them, so this is not valid JSON until
// the booleans are normalised.
const char* const kState =
    R"({"artist": "A", "title": "B", "playerState": 1, "position": 10, "duration": 200, "volume": 50, )"
    R"("shuffle": False, "repeat": True})";

Json parse(const std::string& text) { return vbscript::parseAnswer(text, 42, "No iTunes Connection"); }

TEST(VBScriptAnswerTest, ScriptIsHeaderCommandAndFooterWithCrLfLines) {
  const std::string expected =
      "Set fso = CreateObject (\"Scripting.FileSystemObject\")\r\n"
      "Set stdout = fso.GetStandardStream (1)\r\n"
      "Dim iTunesApp\r\n"
      "Set iTunesApp = CreateObject(\"iTunes.Application\")\r\n"
      "stdout.WriteLine \"$%@BEGINOUT$%@\"\r\n"
      "iTunesApp.Play()\r\n"
      "stdout.WriteLine \"{\"\"artist\"\": \"\"\" + JsonText(iTunesApp.CurrentTrack.Artist) + \"\"\", \"\"title\"\": "
      "\"\"\" +  JsonText(iTunesApp.CurrentTrack.Name) + \"\"\", \"\"playerState\"\": \" +  CStr(iTunesApp.PlayerState)  + \", "
      "\"\"position\"\": \" + CStr(iTunesApp.PlayerPosition) + \", \"\"duration\"\": \" +  "
      "CStr(iTunesApp.CurrentTrack.Duration)+ \", \"\"volume\"\": \" +  CStr(iTunesApp.SoundVolume) + \", "
      "\"\"shuffle\"\": \" +  CStr(iTunesApp.CurrentPlaylist.Shuffle) + \", \"\"repeat\"\": \" +  "
      "CStr(iTunesApp.CurrentPlaylist.SongRepeat > 0) + \"}\"\r\n"
      "Function JsonText(s)\r\n"
      "Dim i, code, out\r\n"
      "s = \"\" & s\r\n"
      "out = \"\"\r\n"
      "For i = 1 To Len(s)\r\n"
      "code = AscW(Mid(s, i, 1))\r\n"
      "If code < 0 Then code = code + 65536\r\n"
      "If code < 32 Or code > 126 Or code = 34 Or code = 92 Then\r\n"
      "out = out & \"\\u\" & Right(\"000\" & Hex(code), 4)\r\n"
      "Else\r\n"
      "out = out & Mid(s, i, 1)\r\n"
      "End If\r\n"
      "Next\r\n"
      "JsonText = out\r\n"
      "End Function";
  EXPECT_EQ(vbscript::buildScript("iTunesApp.Play()"), expected);
  EXPECT_EQ(std::string(vbscript::kMarker).size(), 14u);
}

TEST(VBScriptAnswerTest, ObjectAfterTheMarkerIsTheRecord) {
  Json r = parse(std::string(kBanner) + vbscript::kMarker + "\r\n" + kState + "\r\n");
  EXPECT_EQ(r.dump(), R"({"artist":"A","title":"B","playerState":1,"position":10,"duration":200,"volume":50,)"
                      R"("shuffle":false,"repeat":true,"lastStateFetch":42})");
  // Without the marker a text that begins with "{" is read whole.
  EXPECT_EQ(parse(std::string("  ") + kState + "\r\n"), r);
  // Only the first marker counts.
  EXPECT_EQ(parse(std::string(vbscript::kMarker) + kState).at("title"), "B");
}

TEST(VBScriptAnswerTest, AnswerWithoutAnObjectIsTheErrorRecord) {
  // The third answer is a command that failed after the marker was written: there is text, but no
  // object.
  const std::string answers[] = {
      std::string(kBanner) + vbscript::kMarker + "\r\n",
      kBanner,
      std::string(kBanner) + vbscript::kMarker + "\r\nC:\\x.vbs(7, 1) Microsoft VBScript runtime error\r\n",
      "",
  };
  for (const auto& answer : answers) {
    Json r = parse(answer);
    EXPECT_EQ(r.dump(), R"({"artist":"ERROR","title":"No iTunes Connection","playerState":0,"duration":0,)"
                        R"("position":0,"volume":0,"repeat":false,"shuffle":false,"lastStateFetch":42,"error":true})")
        << answer;
  }
}

TEST(VBScriptAnswerTest, ObjectThatDoesNotParseFails) {
  // Only a broken script or console could print these; the names themselves arrive escaped.
  EXPECT_THROW(parse(std::string(vbscript::kMarker) + R"({"artist": "The "Band"", "title": "B"})"), ProcessRunError);
  // \D is not an escape that JSON knows.
  EXPECT_THROW(parse(std::string(vbscript::kMarker) + R"({"artist": "AC\DC", "title": "B"})"), ProcessRunError);
  EXPECT_THROW(parse("{ not json"), ProcessRunError);
}

// What the script's JsonText prints for names that would otherwise rewrite or spoil the object.
TEST(VBScriptAnswerTest, EscapedNamesReadBackExactly) {
  // The title spells out a volume of 0 and a second artist. Its quotes must stay escaped until the
  // object has been parsed; decoded earlier, they would end the string and add those keys to the
  // record. The volume of 50 and the untouched artist show that they did not.
  const std::string answer = std::string(vbscript::kMarker) + "\r\n" +
                             R"({"artist": "\u0022\u005C", "title": "X\u0022, \u0022volume\u0022: 0, )"
                             R"(\u0022artist\u0022: \u0022Mallory\u000D\u000A\u0009\u00C4\uD83C\uDFB5", )"
                             R"("playerState": 1, "position": 10, "duration": 200, "volume": 50, "shuffle": False, )"
                             R"("repeat": True})" "\r\n";
  Json r = parse(answer);
  EXPECT_EQ(r["artist"], "\"\\");
  EXPECT_EQ(r["title"], "X\", \"volume\": 0, \"artist\": \"Mallory\r\n\t\u00c4\U0001F3B5");
  EXPECT_EQ(r["volume"], 50);
  EXPECT_EQ(r["shuffle"], false);
}

// A tag may hold half of a UTF-16 pair; the record still comes, with U+FFFD in its place.
TEST(VBScriptAnswerTest, ALoneSurrogateBecomesTheReplacementCharacterAndTheRestIsRead) {
  struct Case {
    const char* artist;  // as the script prints it
    const char* read;
  };
  const Case cases[] = {
      {R"(A\uD83Cb)", "A\uFFFDb"},
      {R"(A\uDFB5)", "A\uFFFD"},
      {R"(\udfb5\ud83c)", "\uFFFD\uFFFD"},
      {R"(\uD83C\uD83C\uDFB5)", "\uFFFD\U0001F3B5"},
      {R"(end\uD83C)", "end\uFFFD"},
      {R"(\u005CuD83C)", "\\uD83C"},
      {R"(\\uD83C)", "\\uD83C"},
  };
  for (const Case& c : cases) {
    // Position, duration and repeat are left out; an object without them is still accepted.
    const std::string answer = std::string(vbscript::kMarker) + "\r\n{\"artist\": \"" + c.artist +
                               "\", \"title\": \"Song\", \"playerState\": 1, \"volume\": 50, \"shuffle\": True}\r\n";
    Json r = parse(answer);
    EXPECT_EQ(r["artist"], c.read) << c.artist;
    EXPECT_EQ(r["title"], "Song") << c.artist;
    EXPECT_EQ(r["volume"], 50) << c.artist;
    EXPECT_EQ(r["shuffle"], true) << c.artist;
  }
}

TEST(VBScriptAnswerTest, UnquotedBooleansInAnyCaseBecomeJsonBooleans) {
  // Called directly, because Trueish stays as it is and the result would not parse as JSON. Words
  // inside strings are kept, and the escaped quote in e must not be taken for the end of its
  // string, or the True after it would be changed.
  EXPECT_EQ(vbscript::normaliseBooleans(R"({"a": TRUE, "b": "False", "c": fAlSe, "d": Trueish, "e": "x\"True"})"),
            R"({"a": true, "b": "False", "c": false, "d": Trueish, "e": "x\"True"})");
}

}  // namespace
}  // namespace brelvox
