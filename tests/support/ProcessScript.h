#pragma once
// A process launcher for backend tests: it answers from a script, or passes the run on to the real
// launcher, and keeps every command line it was given. And a clock the test moves by hand.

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
