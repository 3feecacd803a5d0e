#include "platform/threads/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace brelvox {

struct WorkerPool::Batch {
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable done;
  size_t finished = 0;
  std::exception_ptr failure;
};

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

// Claims tasks of the batch until none is left. The caller of run() does the same, which is how it
// takes back the tasks that no worker got to.
void WorkerPool::work(Batch& batch) {
  for (;;) {
    size_t i = batch.next.fetch_add(1);
    if (i >= batch.count) return;
    std::exception_ptr failure;
    if (!batch.failed.load()) {
      try {
        (*batch.task)(i);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(batch.mutex);
    if (failure && !batch.failure) {
      batch.failure = failure;
      batch.failed = true;
    }
    if (++batch.finished == batch.count) batch.done.notify_all();
  }
}

// Drops queued entries of batches whose tasks have all been claimed (their callers ran them).
void WorkerPool::dropFinishedLocked() {
  while (!queue_.empty() && queue_.front()->next.load() >= queue_.front()->count) queue_.pop_front();
}

void WorkerPool::workerLoop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] {
        dropFinishedLocked();
        return stopping_ || !queue_.empty();
      });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
      // Helpers wake one another while work is left, so a small fan-out that its caller finishes
      // alone does not wake the whole pool.
      dropFinishedLocked();
      if (!queue_.empty()) wake_.notify_one();
    }
    work(*batch);
  }
}

void WorkerPool::run(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->task = &task;
  batch->count = count;
  size_t helpers = std::min(count - 1, threads_.size());
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
  }
  wake_.notify_one();
  work(*batch);
  std::unique_lock lock(batch->mutex);
  batch->done.wait(lock, [&] { return batch->finished == batch->count; });
  if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace brelvox
