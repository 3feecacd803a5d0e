#pragma once
// What the backends that start an outside tool for every operation share: the launcher that starts it,
// the reading rules for the tools' answers, and the frame of such a backend (no library, no artwork,
// nothing to configure, the kept record with the freshness and volume rules).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/MusicPlayerRemote.h"
#include "api/PlayerStateRecord.h"
#include "platform/Clock.h"

namespace brelvox {

// A run that gave no usable answer: the tool could not be started, did not answer in time, or its
// answer lacks the line the record cannot do without.
class ProcessRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tool that did not end within the launcher's bound and was killed.
class ProcessTimeoutError : public ProcessRunError {
 public:
  ProcessTimeoutError(const std::string& what, int timeoutMs) : ProcessRunError(what), timeoutMs_(timeoutMs) {}
  int timeoutMs() const { return timeoutMs_; }

 private:
  int timeoutMs_;
};

// Starts one process per call. Implementations accept calls from several threads at once.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts command[0] with the other elements as its arguments, in order, with no shell in between,
  // waits until it ends and returns what it wrote to standard output, decoded from the platform's
  // 8-bit character set (so always valid UTF-8); the tool runs in a UTF-8 locale. nullopt when it
  // cannot be started. A tool that does not end within the launcher's bound, prints more than it may,
  // or runs when interrupt() is called, is killed with the processes it started and the run throws
  // ProcessRunError saying so. Standard error is not read and the exit
  // code is not looked at.
  virtual std::optional<std::string> run(const std::vector<std::string>& command) = 0;

  // Kills the runs in progress; every later run fails at once.
  virtual void interrupt() {}

  // The launcher that runs the tools as processes. A tool that has not ended after timeoutMs is killed.
  static std::shared_ptr<ProcessLauncher> system(int timeoutMs = kDefaultTimeoutMs);

  static constexpr int kDefaultTimeoutMs = 5000;
  // A tool's answer is a few lines; more than this is a broken tool.
  static constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
};

using ProcessLauncherPtr = std::shared_ptr<ProcessLauncher>;

// Reading the tools' answers.
namespace answer {

// The pieces between separators, without the empty ones (two separators in a row count as one).
std::vector<std::string_view> splitSkippingEmpty(std::string_view text, char separator);

// A decimal number with optional sign, fraction and exponent, truncated toward zero; nullopt for
// anything else (the text is not trimmed here).
std::optional<int64_t> readTruncatedNumber(std::string_view text);

// A decimal integer with optional sign that fits an int; nullopt for anything else.
std::optional<int> readDecimalInt(std::string_view text);

}  // namespace answer

// The frame of a backend that starts a tool for every operation and fetches its state from the answer.
class ProcessPlayerRemote : public MusicPlayerRemote {
 public:
  // Shows "Nothing to configure!" over parent and changes nothing.
  void configure(QWidget* parent) override;
  void enqueue(const TrackPtr&) override {}
  Artwork getArtwork() override { return nullptr; }
  // The kept record, refreshed first when it is 501 ms old or older. A tool that timed out makes the
  // error record "<player> did not answer within <n> s", so a frozen player is shown as one; any other
  // failed refresh reaches the caller and leaves the record as it was.
  PlayerState getPlayerState() override;
  TrackList searchLibrary(const std::string&) override { return std::nullopt; }
  // Clamps the level and sends it only when it differs from the kept record's volume.
  void setVolume(int volume) override;
  // Kills a tool still running and makes every later operation fail without starting one.
  void interrupt() override;

 protected:
  // A null launcher is the system's.
  ProcessPlayerRemote(ProcessLauncherPtr launcher, Clock clock, std::string playerName,
                      const std::string& noConnectionTitle);

  // One run without a command; returns the next record or throws.
  virtual Json fetchState() = 0;
  virtual void sendVolume(int level) = 0;

  // The launcher's run, unless the backend was interrupted.
  std::optional<std::string> launch(const std::vector<std::string>& command);

  ProcessLauncherPtr launcher_;
  const std::string playerName_;
  std::atomic<bool> interrupted_{false};
  // Starts as the error record titled with the backend's connection failure.
  KeptRecord state_;
};

}  // namespace brelvox
