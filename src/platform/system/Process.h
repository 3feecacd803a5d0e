#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QIODevice;

namespace brelvox {

// Reads the device to its end as UTF-8 text and closes it; any failure gives the empty text.
std::string readStreamToString(QIODevice& device);

// How long a process may run, how much it may print, and a flag that stops it early (may be null).
struct ProcessLimits {
  int timeoutMs = 30000;
  size_t maxOutputBytes = size_t{16} << 20;
  const std::atomic<bool>* cancel = nullptr;
};

struct ProcessOutcome {
  // Every outcome but Finished has killed the process.
  enum class Status { Finished, NotStarted, TimedOut, Cancelled, TooMuchOutput };
  Status status = Status::NotStarted;
  // Standard output; complete only when Finished.
  std::string output;
};

// Runs the program with its arguments (no shell, the inherited folder and environment, the locale
// C.UTF-8 in place of the inherited one) within the limits, in a process group of its own. A process
// that does not end in time, prints too much or is cancelled is killed with its whole group (a stopped
// one too); what it left running after a normal end is left alone. Standard error is discarded and the
// exit code is not looked at.
ProcessOutcome runProcess(const std::vector<std::string>& command, const ProcessLimits& limits);

// The standard output of runProcess when it finished; nullopt otherwise.
std::optional<std::string> shellExec(const std::vector<std::string>& command, int timeoutMs = 30000);

}  // namespace brelvox
