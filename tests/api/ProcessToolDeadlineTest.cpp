// The tools of the Audacious and iTunes backends cannot hold a caller: one that never answers, or is
// stopped, is killed at the launcher's deadline and the failure says it timed out; interrupt() kills a
// running one at once and starts no other.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "api/ProcessLauncher.h"
#include "api/audacious/AudaciousRemote.h"
#include "api/itunes/OSAScriptRemote.h"
#include "api/itunes/VBScriptRemote.h"
#include "platform/json/Settings.h"
#include "support/ProcessScript.h"
#include "support/Wait.h"

namespace brelvox {
namespace {

using test::StuckTools;
using testing::HasSubstr;
using testing::Not;

bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended, though perhaps not yet reaped by whoever inherited it.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return gone(pid) || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// Sets a variable of this process's environment while it lives; the tests set it before any thread
// that reads it starts.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;  // NOLINT(concurrency-mt-unsafe)
    ::setenv(name, value, 1);                             // NOLINT(concurrency-mt-unsafe)
  }
  ~EnvironmentVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    else
      ::unsetenv(name_);  // NOLINT(concurrency-mt-unsafe)
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a call says of its failure: the exception's message, or what a backend that reports its own
// failures printed.
std::string failureOf(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  std::string thrown;
  try {
    call();
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  std::string printed = testing::internal::GetCapturedStderr();
  return thrown.empty() ? printed : thrown;
}

TEST(ProcessLauncher, AToolThatNeverAnswersIsKilledAtTheDeadlineAndSaysItTimedOut) {
  for (auto kind : {StuckTools::Kind::Stopped, StuckTools::Kind::Silent}) {
    StuckTools tools(kind);
    const std::string audtool = tools.path("audtool");
    EXPECT_EQ(failureOf([&] { ProcessLauncher::system(300)->run({audtool, "current-song"}); }),
              audtool + " timed out after 300 ms and was killed");
    ASSERT_EQ(tools.started().size(), 1u);
    EXPECT_TRUE(gone(tools.started()[0]));
  }
}

TEST(ProcessLauncher, AMissingToolIsNoAnswerAndAFloodingOneIsCutOff) {
  auto launcher = ProcessLauncher::system(5000);
  EXPECT_EQ(launcher->run({"/nonexistent/audtool"}), std::nullopt);
  EXPECT_EQ(failureOf([&] { launcher->run({"yes"}); }), "yes printed more than 1048576 bytes");
  EXPECT_EQ(launcher->run({"/bin/echo", "a", "b"}), "a b\n");
}

// A shell's child outlives the shell unless its whole group is killed: one left behind for every
// timed-out poll, holding the answer's pipe.
TEST(ProcessLauncher, AToolKilledAtTheDeadlineTakesTheProcessesItStartedWithIt) {
  QTemporaryDir dir;
  const std::string pidFile = dir.filePath("child.pid").toStdString();
  const std::string script = "sleep 300 & echo $! > '" + pidFile + "'; wait";
  EXPECT_THAT(failureOf([&] {
                ProcessLauncher::system(2000)->run({"sh", "-c", script});
              }),
              HasSubstr("timed out after 2000 ms and was killed"));
  int child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::waitFor([&] { return ended(child); })) << child;
  if (!ended(child)) ::kill(child, SIGKILL);
}

// A tool writes its answer in the character set of its locale; in one without the letters (the C
// locale of a service, say) they come out as "?". The tool gets a UTF-8 locale whatever this program's.
TEST(ProcessLauncher, AToolAnswersInUtf8WhateverTheLocaleOfThisProgram) {
  EnvironmentVariable locale("LC_ALL", "C");
  EnvironmentVariable language("LANGUAGE", "de");
  const std::string script = R"(printf 'Bj\303\266rk \342\231\253' | iconv -f UTF-8 -t "$(locale charmap)//TRANSLIT")";
  EXPECT_EQ(ProcessLauncher::system(5000)->run({"sh", "-c", script}), "Björk ♫");
  EXPECT_EQ(ProcessLauncher::system(5000)->run({"sh", "-c", "echo \"$LANGUAGE\""}), "\n");
}

struct Backend {
  const char* name;
  std::function<std::shared_ptr<MusicPlayerRemote>(Settings&, ProcessLauncherPtr, Clock)> make;
  const char* tool;
  const char* player;
};

const Backend kBackends[] = {
    {"Audacious", [](Settings& s, const ProcessLauncherPtr& l, const Clock& c) { return std::make_shared<AudaciousRemote>(s, l, c); },
     "audtool", "Audacious"},
    {"AppleScript", [](Settings& s, const ProcessLauncherPtr& l, const Clock& c) { return std::make_shared<OSAScriptRemote>(s, l, c); },
     "osascript", "iTunes"},
    {"VBScript", [](Settings& s, const ProcessLauncherPtr& l, const Clock& c) { return std::make_shared<VBScriptRemote>(s, l, c); },
     "cscript", "iTunes"},
};

// The poll shows the frozen player as an error record instead of failing, so the remotes see it at once;
// a command still fails to its caller.
TEST(ProcessToolBackends, AStoppedToolGivesThePollTheErrorRecordThatItDidNotAnswer) {
  StuckTools tools(StuckTools::Kind::Stopped);
  for (const auto& backend : kBackends) {
    Settings settings(Json{{"audToolPath", tools.path("audtool")}});
    test::MovableClock clock;
    auto remote = backend.make(settings, ProcessLauncher::system(300), clock.clock());
    clock.advance(501);
    PlayerState record;
    EXPECT_NO_THROW(record = remote->getPlayerState()) << backend.name;
    ASSERT_TRUE(record) << backend.name;
    EXPECT_EQ(record->at("title"), std::string(backend.player) + " did not answer within 0.3 s") << backend.name;
    EXPECT_EQ(record->at("error"), true) << backend.name;
    EXPECT_EQ(record->at("lastStateFetch"), clock.now()) << backend.name;
    const std::string failure = failureOf([&] { remote->next(); });
    EXPECT_THAT(failure, HasSubstr("timed out after 300 ms and was killed")) << backend.name;
    EXPECT_THAT(failure, Not(HasSubstr("could not be started"))) << backend.name;
  }
  for (int pid : tools.started()) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(ProcessToolBackends, InterruptKillsARunningToolAtOnceAndLaterOperationsStartNone) {
  StuckTools tools(StuckTools::Kind::Silent);
  for (const auto& backend : kBackends) {
    Settings settings(Json{{"audToolPath", tools.path("audtool")}});
    // A deadline far beyond the test's patience: only the interrupt can end the run in time.
    auto remote = backend.make(settings, ProcessLauncher::system(60'000), systemClock());
    const size_t before = tools.started().size();
    // The tool runs on this thread; another one interrupts once the tool is running.
    bool started = false;
    std::thread interrupter([&] {
      started = test::waitFor([&] { return tools.started().size() == before + 1; }, 10'000);
      remote->interrupt();
    });
    const std::string failure = failureOf([&] { remote->next(); });
    interrupter.join();
    EXPECT_TRUE(started) << backend.name;
    EXPECT_THAT(failure, HasSubstr(std::string(backend.tool) + " was interrupted")) << backend.name;
    EXPECT_THAT(failureOf([&] { remote->previous(); }), HasSubstr("was interrupted")) << backend.name;
    EXPECT_EQ(tools.started().size(), before + 1) << backend.name;
    EXPECT_TRUE(gone(tools.started().back())) << backend.name;
  }
}

}  // namespace
}  // namespace brelvox
