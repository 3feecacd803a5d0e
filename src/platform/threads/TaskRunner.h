#pragma once
// One-shot tasks on threads of their own, tracked so that shutdown can wait until every one has ended.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace brelvox {

class TaskRunner {
 public:
  static TaskRunner& shared();

  // Runs task on a new detached thread. A failure that escapes it is printed with the context.
  void run(std::string context, std::function<void()> task);
  // Waits until no task runs; returns false when timeoutMs passed first.
  bool waitIdle(int timeoutMs);
  int running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// A sleep that ends early once stop() is called, so loops can be joined at once on shutdown.
class StopSignal {
 public:
  // Sleeps up to ms; returns false when stopped (before or during the sleep).
  bool sleepFor(int64_t ms);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace brelvox
