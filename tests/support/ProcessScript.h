#pragma once
// A process launcher for backend tests: it answers from a script, or passes the run on to the real
// launcher, and keeps every command line it was given; tools that never answer; and a clock the test
// moves by hand.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/ProcessLauncher.h"
#include "platform/Clock.h"

class QTemporaryDir;

namespace brelvox::test {

class ScriptedLauncher : public ProcessLauncher {
 public:
  // What a run answers; nullopt stands for a tool that cannot be started. Runs on the caller's thread.
  using Responder = std::function<std::optional<std::string>(const std::vector<std::string>& command)>;

  // Without a responder every run answers the empty text.
  explicit ScriptedLauncher(Responder responder = {});

  // A launcher that starts the real processes and records what it starts.
  static std::shared_ptr<ScriptedLauncher> recordingSystem();

  // Every run from now on answers text.
  void answerWith(std::optional<std::string> text);
  void respondWith(Responder responder);

  std::optional<std::string> run(const std::vector<std::string>& command) override;

  std::vector<std::vector<std::string>> commands() const;
  size_t runs() const;
  // The arguments after the program of the last run, or empty when there was none.
  std::vector<std::string> lastArguments() const;
  void forget();

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<std::vector<std::string>> commands_;
};

// Stand-ins for audtool, osascript and cscript that never answer, put first on this process's search
// path (restored when the object goes). Each run notes its process id in a log first, then stops itself with
// SIGSTOP (as a tool whose player is stopped) or waits forever.
class StuckTools {
 public:
  enum class Kind { Stopped, Silent };
  explicit StuckTools(Kind kind);
  ~StuckTools();
  StuckTools(const StuckTools&) = delete;
  StuckTools& operator=(const StuckTools&) = delete;

  // The path of the stand-in with that name.
  std::string path(const std::string& tool) const;
  // The process ids of the runs started so far, in order.
  std::vector<int> started() const;

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::optional<std::string> savedPath_;
};

// A clock the test moves by hand.
class MovableClock {
 public:
  Clock clock() {
    return [this] { return now_.load(); };
  }
  int64_t now() const { return now_.load(); }
  void advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_{5'000'000};
};

}  // namespace brelvox::test
