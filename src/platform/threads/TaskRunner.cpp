#include "platform/threads/TaskRunner.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/Log.h"

namespace brelvox {

namespace {
// How long a thread without a task waits for the next one before it ends.
constexpr auto kThreadIdleTime = std::chrono::seconds(10);
}  // namespace

TaskRunner& TaskRunner::shared() {
  // Never destroyed: idle threads wait on it until the process ends.
  static auto* runner = new TaskRunner;
  return *runner;
}

void TaskRunner::run(std::string context, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
    waiting_.push_back({std::move(context), std::move(task)});
    if (waiting_.size() <= idleThreads_) {
      work_.notify_one();
      return;
    }
  }
  std::thread([this] { work(); }).detach();
}

void TaskRunner::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (waiting_.empty()) {
      ++idleThreads_;
      const bool woken = work_.wait_for(lock, kThreadIdleTime, [this] { return !waiting_.empty(); });
      --idleThreads_;
      if (!woken) return;
    }
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    log::guarded(task.context, task.run);
    task = {};
    lock.lock();
    if (--running_ == 0) idle_.notify_all();
  }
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
