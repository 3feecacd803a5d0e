/*
 * Counts detached threads so that waitIdle can stand in for joining them, and gives loops a sleep
 * that a stop can cut short.
 */
#include "platform/threads/TaskRunner.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/Log.h"

namespace brelvox {

TaskRunner& TaskRunner::shared() {
  static TaskRunner runner;
  return runner;
}

void TaskRunner::run(std::string context, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so a waitIdle right after run cannot miss the task.
    ++running_;
  }
  std::thread([this, context = std::move(context), task = std::move(task)]() mutable {
    log::guarded(context, task);
    // Destroys what the task captured before the count falls, so those objects are gone once
    // waitIdle returns true.
    task = nullptr;
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

bool TaskRunner::waitIdle(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return running_ == 0; });
}

int TaskRunner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool StopSignal::sleepFor(int64_t ms) {
  std::unique_lock lock(mutex_);
  // wait_for gives the predicate's value, so a full sleep yields true and a stop yields false.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

void StopSignal::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace brelvox
