#pragma once
// One-shot tasks, each on a thread of its own while it runs, tracked so that shutdown can wait until
// every one has ended. A thread that has finished its task takes the next one for a while before it
// ends: a thread per task would spread what tasks allocate over ever more allocator arenas.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace brelvox {

class TaskRunner {
 public:
  static TaskRunner& shared();

  // Runs task at once on an idle detached thread, or on a new one when none is idle. A failure that
  // escapes it is printed with the context.
  void run(std::string context, std::function<void()> task);
  // Waits until no task runs; returns false when timeoutMs passed first.
  bool waitIdle(int timeoutMs);
  int running() const;

 private:
  struct Task {
    std::string context;
    std::function<void()> run;
  };
  void work();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable work_;
  std::deque<Task> waiting_;
  int running_ = 0;
  size_t idleThreads_ = 0;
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
