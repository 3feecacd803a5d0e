// The tools of the Audacious and iTunes backends cannot hold a caller: one that never answers, or is
// stopped, is killed at the launcher's deadline and the failure says it timed out; interrupt() kills a
// running one at once and starts no other.
#include <cerrno>
#include <thread>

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
