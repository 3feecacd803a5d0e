// The program as a user runs it: started with a home folder of its own, ended by a signal.
#include <csignal>

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include "platform/json/JsonFile.h"
#include "program/ProgramRun.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

// A file that is missing or cannot be opened reads as empty, so callers notice it through their
// own checks on the text.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(StartAndExit, FirstStartWritesTheSettingsFileAtSigterm) {
  QTemporaryDir home;
  // The home is a new, empty folder, so a settings file found there later was written by this run.
  ProgramRun run(home.path());
  ASSERT_TRUE(run.endWith(SIGTERM)) << run.output();
  EXPECT_EQ(run.exitCode(), 0) << run.output();

  const QString path = home.filePath(".brelvox-settings.json");
  const QByteArray text = readFile(path);
  ASSERT_FALSE(text.isEmpty());
  EXPECT_TRUE(text.startsWith("{\n  \""));
  EXPECT_TRUE(text.endsWith("}")) << "no final line break";
  Json settings = loadJSONObject(path.toStdString());
  for (const char* key : {"ombrixProtocol", "alwaysOnTop", "webServer", "zephlink", "player"})
    EXPECT_TRUE(settings.contains(key)) << key;
  EXPECT_EQ(settings["ombrixProtocol"], true);
  EXPECT_EQ(settings["player"], "audacious");
  struct stat info {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read the
  // file, as it can hold mpdPassword.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StartAndExit, ABrokenSettingsFileIsKeptAsACopyAndReplaced) {
  QTemporaryDir home;
  const QString path = home.filePath(".brelvox-settings.json");
  {
    // The inner scope closes the file, which flushes the text to disk before the program starts.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"mpdPassword\": \"s3cr\xc3\xa9t\", broken");
  }
  ProgramRun run(home.path());
  ASSERT_TRUE(run.endWith(SIGINT)) << run.output();
  EXPECT_EQ(run.exitCode(), 0);
  // Compared byte by byte, including the two bytes outside ASCII, so a copy that was parsed and
  // written anew would not pass.
  EXPECT_EQ(readFile(path + ".bak"), QByteArray("{\"mpdPassword\": \"s3cr\xc3\xa9t\", broken"));
  EXPECT_TRUE(loadJSONObject(path.toStdString()).contains("player"));
}

TEST(StartAndExit, KnownValuesAndUnknownKeysSurviveARestart) {
  QTemporaryDir home;
  const QString path = home.filePath(".brelvox-settings.json");
  // quiet is given as text instead of a boolean, and custom is a nested object under a key of the
  // test's own.
  Json initial = {{"alwaysOnTop", false}, {"quiet", "TRUE"}, {"mpdPassword", "pässwörd"}, {"custom", {{"a", 1}}}};
  ASSERT_TRUE(saveJSONObject(path.toStdString(), initial));
  ProgramRun run(home.path());
  // quiet reads as true, so the placing line never comes: end it once the poll loop has run.
  ASSERT_TRUE(run.endWith(SIGHUP, "Ignoring Assert")) << run.output();
  EXPECT_EQ(run.exitCode(), 0);
  // The program has ended by now, so its output is complete and the absence of the line means
  // something.
  EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("Centered Window")));
  Json after = loadJSONObject(path.toStdString());
  EXPECT_EQ(after["alwaysOnTop"], false);
  EXPECT_EQ(after["mpdPassword"], "pässwörd");
  EXPECT_EQ(after["custom"], initial["custom"]);
}

}  // namespace
}  // namespace brelvox::test
