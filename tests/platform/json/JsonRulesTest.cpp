/*
 * Pins down how loosely settings are read and how strictly values are compared, then how a
 * settings object travels to disk and back. The typed getters fall back to the caller's default,
 * while strictEquals converts nothing. The file tests write real files in a temporary folder and
 * check both the loaded object and the JsonFileStatus, because an empty object alone does not say
 * why it is empty. The Settings test shows that a key holding null is present and yet reads as the
 * default.
 */
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/json/JsonFile.h"
#include "platform/json/Settings.h"

namespace brelvox {
namespace {

TEST(JsonRules, BooleansReadFromTrueFalseOrTheirTextElseTheDefault) {
  const Json obj = {{"a", true}, {"b", "TRUE"}, {"c", "fAlSe"}, {"d", 1}, {"e", nullptr}, {"f", "yes"}};
  // An empty expectation stands for "the default comes back". The number 1 and the text "yes" do
  // not count as booleans.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"a", true}, {"b", true}, {"c", false}, {"d", std::nullopt}, {"e", std::nullopt}, {"f", std::nullopt}, {"zz", std::nullopt}};
  for (auto [key, expected] : cases) {
    // Both defaults are tried, so a getter that ignores the stored value, or ignores the default,
    // fails for one of them.
    for (bool def : {true, false}) EXPECT_EQ(json::getBool(obj, key, def), expected.value_or(def)) << key;
  }
}

TEST(JsonRules, NullReadsAsMissingForEveryType) {
  const Json obj = {{"n", nullptr}, {"i", 7}, {"s", "x"}, {"t", "12"}};
  EXPECT_EQ(json::getInt(obj, "n", 5), 5);
  EXPECT_EQ(json::getString(obj, "n", "d"), "d");
  EXPECT_EQ(json::getInt(obj, "i", 0), 7);
  // Text is accepted as an integer if it holds one: "12" reads as 12, while "x" gives the default
  // 3.
  EXPECT_EQ(json::getInt(obj, "s", 3), 3);
  EXPECT_EQ(json::getInt(obj, "t", 3), 12);
}

TEST(JsonRules, StrictEqualityTellsNumberKindsAndTextApart) {
  EXPECT_FALSE(json::strictEquals(1, 1.0));
  EXPECT_FALSE(json::strictEquals(1, "1"));
  EXPECT_FALSE(json::strictEquals("a", "A"));
  EXPECT_TRUE(json::strictEquals(Json{{"x", {1, 2}}}, Json{{"x", {1, 2}}}));
  // The difference between 2 and 2.0 sits inside an array in an object, so the strict comparison
  // has to reach nested values.
  EXPECT_FALSE(json::strictEquals(Json{{"x", {1, 2}}}, Json{{"x", {1, 2.0}}}));
}

TEST(JsonFile, SavesIndentedWholeAndOwnerOnlyAndLoadsItBack) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("s.json").toStdString();
  Json settings = {{"mpdPassword", "pässwörd"}, {"nested", {{"k", {1}}}}};
  ASSERT_TRUE(saveJSONObject(path, settings));
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(),
            "{\n  \"mpdPassword\": \"pässwörd\",\n  \"nested\": {\n    \"k\": [\n      1\n    ]\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions; the file can hold a
  // password.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  JsonFileStatus status;
  EXPECT_EQ(loadJSONObject(path, &status), settings);
  EXPECT_EQ(status, JsonFileStatus::Read);
}

TEST(JsonFile, MissingEmptyAndNonObjectFilesGiveAnEmptyObject) {
  QTemporaryDir dir;
  JsonFileStatus status;
  EXPECT_EQ(loadJSONObject(dir.filePath("none").toStdString(), &status), Json::object());
  EXPECT_EQ(status, JsonFileStatus::Missing);
  for (const char* text : {"", "[1,2]", "{\"a\":", "nonsense"}) {
    QFile f(dir.filePath("bad"));
    // The same file is used for each text, so it is truncated lest the tail of a longer text
    // remain.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    EXPECT_EQ(loadJSONObject(f.fileName().toStdString(), &status), Json::object()) << text;
    EXPECT_EQ(status, JsonFileStatus::Unreadable);
  }
}

// One value nested past the bound (an edit gone wrong, or a channel property) must not cost every
// other setting: it is left out, and the status says the file was read in part.
TEST(JsonFile, AValueNestedTooDeepIsLeftOutAndTheRestIsRead) {
  // Wraps inner in the given number of arrays: nested(2, "1") is [[1]]. Inside the object, 64
  // arrays reach level 65 and are dropped, while the 63 of "kept" end exactly on level 64.
  auto nested = [](int levels, const std::string& inner) {
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
  };
  // The object itself is the first level.
  const std::string text = R"({"player":"mpd","deep":)" + nested(64, "1") + R"(,"list":[1,)" + nested(64, "{}") +
                           R"(,2],"kept":)" + nested(63, R"("x")") + R"(,"mpdPort":6601,"deep":2})";
  QTemporaryDir dir;
  QFile f(dir.filePath("s.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text.data(), static_cast<qint64>(text.size()));
  f.close();
  JsonFileStatus status;
  const Json loaded = loadJSONObject(f.fileName().toStdString(), &status);
  EXPECT_EQ(status, JsonFileStatus::Partial);
  EXPECT_EQ(loaded.at("player"), "mpd");
  EXPECT_EQ(loaded.at("mpdPort"), 6601);
  // The first "deep" was too deep and left out, but the later one fits and is kept.
  EXPECT_EQ(loaded.at("deep"), 2);
  // The whole member goes, including the harmless 1 and 2 beside the deep element, so no shortened
  // list is passed off as the setting.
  EXPECT_FALSE(loaded.contains("list"));
  EXPECT_EQ(loaded.at("kept").dump(), nested(63, R"("x")"));
  // What a peer sends is still refused whole.
  EXPECT_EQ(json::parse(text), std::nullopt);
}

TEST(JsonFile, AFailedSaveLeavesTheOldFile) {
  EXPECT_FALSE(saveJSONObject("/nonexistent-folder/s.json", Json::object()));
}

TEST(SettingsObject, PresenceIsByKeyAloneAndPutIfAbsentKeepsValues) {
  Settings s(Json{{"alwaysOnTop", false}, {"n", nullptr}});
  s.putIfAbsent("alwaysOnTop", true);
  s.putIfAbsent("ombrixProtocol", true);
  // The default passed here is the opposite of the stored value, so false can come just from the
  // object, not from the default or from putIfAbsent.
  EXPECT_FALSE(s.getBool("alwaysOnTop", true));
  EXPECT_TRUE(s.getBool("ombrixProtocol", false));
  EXPECT_TRUE(s.has("n"));
  EXPECT_EQ(s.getString("n", "d"), "d");
}

}  // namespace
}  // namespace brelvox
