#pragma once
// The threads that run HTTP handlers and websocket message handlers for one HttpServer, away from its
// I/O threads, so that a slow handler holds up only its own connection. Each connection hands in at
// most one task at a time, so the queue is bounded by the connections the server admits. The threads
// get a large stack: handlers walk the trees of the deepest input the server accepts.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace brelvox {

class HandlerPool {
 public:
  static constexpr size_t kStackBytes = 16 * 1024 * 1024;

  HandlerPool() = default;
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Throws std::system_error when no thread can be made.
  void start(int threads);
  // Runs what is queued, then joins the threads.
  void stop();
  void post(std::function<void()> task);

  // Whether the calling thread is one of a pool's threads.
  static bool onPoolThread();

 private:
  static void* run(void* self);
  bool take(std::function<void()>& task);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  int sleeping_ = 0;
  // The queue's length, for threads that look without the lock.
  std::atomic<size_t> queued_{0};
  std::vector<pthread_t> threads_;
};

}  // namespace brelvox
