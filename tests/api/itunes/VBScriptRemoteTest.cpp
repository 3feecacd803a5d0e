/*
 * Drives a VBScriptRemote against a scripted launcher in place of a real cscript and checks the
 * script files it writes, the command line inside each and the record it keeps from the answers.
 * The fixture points TMPDIR at a folder of its own, so leftover script files can be counted. A run
 * ends up in the launcher's responder, which sees the script file while it still exists and
 * returns a prepared answer. Time comes from a movable clock, which a test moves by 501 before
 * getPlayerState when it wants a poll to run a script.
 */
#include "api/itunes/VBScriptRemote.h"

#include <condition_variable>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/itunes/ITunesCommands.h"
#include "api/itunes/VBScriptAnswer.h"
#include "platform/json/Settings.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using test::ScriptedLauncher;
using testing::HasSubstr;

// The text before the marker has to be skipped by the remote. False and True are capitalised and
// so not valid JSON as they stand; the poll test expects them back as false and true.
const std::string kAnswer = std::string("banner\r\n") + vbscript::kMarker +
                            "\r\n{\"artist\": \"A\", \"title\": \"B\", \"playerState\": 1, \"position\": 10, "
                            "\"duration\": 200, \"volume\": 50, \"shuffle\": False, \"repeat\": True}\r\n";

// A script file as the launcher found it while cscript would run.
struct SeenScript {
  std::string program, path, text;
  QFileDevice::Permissions permissions;
};

class VBScriptRemoteTest : public testing::Test {
 protected:
  VBScriptRemoteTest() {
    const char* previous = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned. nullopt
    // records that the variable was not set, so the destructor removes it instead of leaving it
    // empty.
    previousTmp_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().toUtf8().constData(), 1);
    answerWith(kAnswer);
  }
  ~VBScriptRemoteTest() override {
    if (previousTmp_)
      ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Every run reads its script file, then answers text.
  void answerWith(std::optional<std::string> text) {
    // text is captured by value because the responder runs after answerWith has returned. The file
    // must be read here, during the run, since the remote removes it afterwards. Returning nullopt
    // stands for a program that could not be started.
    launcher->respondWith([this, text](const std::vector<std::string>& command) {
      QFile file(QString::fromStdString(command.at(1)));
      SeenScript seen{command.at(0), command.at(1), "", file.permissions()};
      if (file.open(QIODevice::ReadOnly)) seen.text = file.readAll().toStdString();
      std::lock_guard lock(seenMutex);
      scripts.push_back(seen);
      return text;
    });
  }

  // The command line of every run: the line between the marker line and the footer.
  std::vector<std::string> commandsSent() {
    std::vector<std::string> sent;
    std::lock_guard lock(seenMutex);
    for (const auto& seen : scripts) {
      const std::string markerLine = std::string(vbscript::kMarker) + "\"\r\n";
      // The closing quote and CR LF in markerLine finish the statement that prints the marker, so
      // start is the first character of the command line. For next() the text up to the following
      // CR LF is "iTunesApp.NextTrack()"; for a poll the CR LF comes at once, the length is 0 and
      // "" is stored.
      auto start = seen.text.find(markerLine) + markerLine.size();
      sent.push_back(seen.text.substr(start, seen.text.find("\r\n", start) - start));
    }
    return sent;
  }

  QStringList filesLeft() const { return QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden); }

  QTemporaryDir tmp;
  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  test::MovableClock clock;
  Settings settings;
  // The initialiser uses settings, launcher and clock, so they must be declared above it.
  std::shared_ptr<VBScriptRemote> remote = std::make_shared<VBScriptRemote>(settings, launcher, clock.clock());
  std::mutex seenMutex;
  std::vector<SeenScript> scripts;

 private:
  std::optional<std::string> previousTmp_;
};

TEST_F(VBScriptRemoteTest, PollWritesAnOwnerOnlyScriptFileRunsItAndRemovesIt) {
  // Before the clock has moved, a poll starts no run and gives the initial record.
  EXPECT_EQ(remote->getPlayerState()->at("title"), "No iTunes Connection");
  EXPECT_EQ(launcher->runs(), 0u);
  // 501 is the first step that leads to a run: the step of exactly 500 further down still returns
  // the kept record.
  clock.advance(501);
  auto record = remote->getPlayerState();
  EXPECT_EQ(record->dump(), R"({"artist":"A","title":"B","playerState":1,"position":10,"duration":200,"volume":50,)"
                            R"("shuffle":false,"repeat":true,"lastStateFetch":)" +
                                std::to_string(clock.now()) + "}");
  ASSERT_EQ(scripts.size(), 1u);
  const SeenScript& seen = scripts.front();
  EXPECT_EQ(seen.program, "cscript");
  EXPECT_EQ(seen.text, vbscript::buildScript(""));
  EXPECT_THAT(seen.text, HasSubstr(std::string(vbscript::kMarker) + "\"\r\n\r\nstdout.WriteLine \"{"));
  const QFileInfo info(QString::fromStdString(seen.path));
  EXPECT_EQ(info.absolutePath(), QFileInfo(tmp.path()).absoluteFilePath());
  const std::regex name("xqzj" + std::to_string(clock.now()) + ".+\\.vbs");
  EXPECT_TRUE(std::regex_match(info.fileName().toStdString(), name)) << info.fileName().toStdString();
  // Qt reports the current user's rights beside the owner's, so those two bits are masked out. A
  // bit for group or others would make the comparison fail.
  EXPECT_EQ(seen.permissions & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
  clock.advance(500);
  EXPECT_EQ(remote->getPlayerState(), record);
  EXPECT_EQ(launcher->runs(), 1u);
}

TEST_F(VBScriptRemoteTest, EachCommandRunsItsOwnLine) {
  clock.advance(501);
  remote->getPlayerState();  // volume 50
  remote->setVolume(50);     // the kept volume: nothing
  test::sendEveryITunesCommand(*remote);
  // The leading "" is the poll, and setVolume(50) left no entry. That makes eleven runs up to
  // here.
  EXPECT_EQ(commandsSent(),
            (std::vector<std::string>{"", "iTunesApp.Play()", "iTunesApp.Play()", "iTunesApp.Pause()",
                                      "iTunesApp.NextTrack()",
                                      "iTunesApp.BackTrack()", "iTunesApp.CurrentPlaylist.SongRepeat = 2",
                                      "iTunesApp.CurrentPlaylist.SongRepeat = 0",
                                      "iTunesApp.CurrentPlaylist.Shuffle = True",
                                      "iTunesApp.CurrentPlaylist.Shuffle = False", "iTunesApp.SoundVolume = 0"}));
  answerWith(std::string(vbscript::kMarker) + R"({"volume": 100})");
  // The second call is skipped only because 250 is brought down to 100 before it is compared with
  // the kept volume. The first is therefore the twelfth run and the last.
  remote->setVolume(250);
  remote->setVolume(250);  // now the kept volume is 100: nothing
  EXPECT_EQ(launcher->runs(), 12u);
  EXPECT_TRUE(filesLeft().isEmpty());
}

TEST_F(VBScriptRemoteTest, FailuresArePrintedAndLeaveTheRecordAndNoFile) {
  clock.advance(501);
  auto kept = remote->getPlayerState();

  answerWith(std::nullopt);
  testing::internal::CaptureStderr();
  remote->next();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VBScriptRemote: cscript could not be started\n");

  // The quotes around Band end the artist string early, so the text does not parse. The responder
  // keeps giving this answer, which is why the later poll fails as well.
  answerWith(std::string(vbscript::kMarker) + R"({"artist": "The "Band"", "title": "B"})");
  testing::internal::CaptureStderr();
  remote->play();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("VBScriptRemote: cscript answer is no JSON object"));
  EXPECT_EQ(remote->getPlayerState(), kept);

  // The poll's failure is printed too, and the kept record is returned.
  clock.advance(501);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote->getPlayerState(), kept);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("VBScriptRemote: "));
  EXPECT_TRUE(filesLeft().isEmpty());

  // A folder where no file can be made: nothing is run.
  ::setenv("TMPDIR", (tmp.path() + "/missing").toUtf8().constData(), 1);
  testing::internal::CaptureStderr();
  remote->pause();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("VBScriptRemote: cannot create a script file"));
  // The runs are the first poll, next, play and the second poll; pause added none.
  EXPECT_EQ(launcher->runs(), 4u);
}

TEST_F(VBScriptRemoteTest, OverlappingRunsUseScriptFilesOfTheirOwn) {
  // Every run waits inside the launcher until all four are there, so their files exist at once.
  constexpr size_t kRuns = 4;
  std::mutex mutex;
  std::condition_variable allIn;
  size_t inside = 0;
  launcher->respondWith([&](const std::vector<std::string>& command) -> std::optional<std::string> {
    std::unique_lock lock(mutex);
    ++inside;
    allIn.notify_all();
    // Waiting releases the mutex so that the other runs can enter. If runs were made one after
    // another, the first would give up after 5 seconds instead of blocking the test for good.
    const bool together = allIn.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= kRuns; });
    return together && QFile::exists(QString::fromStdString(command.at(1))) ? kAnswer : "";
  });
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kRuns; ++i) threads.emplace_back([&] { remote->play(); });
  for (auto& thread : threads) thread.join();
  std::set<std::string> paths;
  // This responder replaced the fixture's, so scripts stays empty and the paths come from the
  // launcher's own list. The clock stands still meanwhile, so the time in the file name cannot
  // tell the runs apart.
  for (const auto& command : launcher->commands()) paths.insert(command.at(1));
  EXPECT_EQ(paths.size(), kRuns);
  EXPECT_EQ(remote->getPlayerState()->at("artist"), "A");
  EXPECT_TRUE(filesLeft().isEmpty());
}

TEST_F(VBScriptRemoteTest, AnswerWithoutAnObjectGivesAFreshErrorRecord) {
  clock.advance(501);
  remote->getPlayerState();
  // Nothing after the marker is treated differently from broken JSON: the old record is replaced
  // by an error record with the current time, whereas a parse failure keeps the old one.
  answerWith(std::string("banner\r\n") + vbscript::kMarker + "\r\n");
  clock.advance(501);
  auto error = remote->getPlayerState();
  EXPECT_EQ(error->at("title"), "No iTunes Connection");
  EXPECT_EQ(error->at("error"), true);
  EXPECT_EQ(error->at("lastStateFetch"), clock.now());
}

}  // namespace
}  // namespace brelvox
