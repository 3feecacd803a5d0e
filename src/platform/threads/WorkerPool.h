#pragma once
// The shared worker pool on which fan-outs (a message to many members, many listeners) run in parallel.
// The caller of a fan-out waits for all of its tasks, and while it waits it runs the tasks that no
// worker has started yet, so a fan-out started inside a task (a listener that broadcasts) always makes
// progress, however busy the pool is.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brelvox {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool, one thread per core (at least four).
  static WorkerPool& shared();

  // Calls task(0) .. task(count - 1), in parallel where workers are free, and returns when every call
  // has returned. A single task runs on the calling thread. When a task fails, tasks not yet started
  // are skipped and the first failure is rethrown once the started ones have ended.
  void run(size_t count, const std::function<void(size_t)>& task);

  template <class Items, class Fn>
  void forEach(const Items& items, Fn&& fn) {
    run(items.size(), [&](size_t i) { fn(items[i]); });
  }

  size_t threadCount() const { return threads_.size(); }

 private:
  struct Batch;
  static void work(Batch& batch);
  void workerLoop();
  void dropFinishedLocked();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brelvox
