#include "api/itunes/VBScriptAnswer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/ProcessLauncher.h"

namespace brelvox {
namespace {

const char* const kBanner =
    "Microsoft (R) Windows Script Host Version 5.812\r\nCopyright (C) Microsoft Corporation. All rights reserved."
    "\r\n\r\n";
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
      "stdout.WriteLine \"{\"\"artist\"\": \"\"\" + iTunesApp.CurrentTrack.Artist + \"\"\", \"\"title\"\": \"\"\" +  "
      "iTunesApp.CurrentTrack.Name + \"\"\", \"\"playerState\"\": \" +  CStr(iTunesApp.PlayerState)  + \", "
      "\"\"position\"\": \" + CStr(iTunesApp.PlayerPosition) + \", \"\"duration\"\": \" +  "
      "CStr(iTunesApp.CurrentTrack.Duration)+ \", \"\"volume\"\": \" +  CStr(iTunesApp.SoundVolume) + \", "
      "\"\"shuffle\"\": \" +  CStr(iTunesApp.CurrentPlaylist.Shuffle) + \", \"\"repeat\"\": \" +  "
      "CStr(iTunesApp.CurrentPlaylist.SongRepeat > 0) + \"}\"";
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
  // iTunes names are printed unescaped: a double quote or backslash spoils the object.
  EXPECT_THROW(parse(std::string(vbscript::kMarker) + R"({"artist": "The "Band"", "title": "B"})"), ProcessRunError);
  EXPECT_THROW(parse(std::string(vbscript::kMarker) + R"({"artist": "AC\DC", "title": "B"})"), ProcessRunError);
  EXPECT_THROW(parse("{ not json"), ProcessRunError);
}

TEST(VBScriptAnswerTest, UnquotedBooleansInAnyCaseBecomeJsonBooleans) {
  EXPECT_EQ(vbscript::normaliseBooleans(R"({"a": TRUE, "b": "False", "c": fAlSe, "d": Trueish, "e": "x\"True"})"),
            R"({"a": true, "b": "False", "c": false, "d": Trueish, "e": "x\"True"})");
}

}  // namespace
}  // namespace brelvox
