/*
 * Runs queued tasks on one thread, with the queue and its flags guarded by one mutex. A single
 * condition variable serves both directions: post and stop wake the loop, and the loop wakes
 * waitIdle and stop after each task and at its end. Stopping is final, since nothing resets the
 * flag.
 */
#include "app/PlayerWorker.h"

#include <chrono>

#include "platform/Log.h"

namespace brelvox {

PlayerWorker::PlayerWorker(size_t capacity) : capacity_(capacity), thread_([this] { loop(); }) {}

// stop(0) gives up at once when a task is still running; the join then waits for that task,
// however long it takes.
PlayerWorker::~PlayerWorker() {
  stop(0);
  if (thread_.joinable()) thread_.join();
}

bool PlayerWorker::post(std::string context, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() >= capacity_) {
      log::failure(context, "too many commands wait for the player; this one is dropped");
      return false;
    }
    queue_.push_back({std::move(context), std::move(task)});
  }
  // Different kinds of waiter share the condition, so waking just one might reach a waitIdle
  // caller and leave the loop asleep.
  changed_.notify_all();
  return true;
}

bool PlayerWorker::waitIdle(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return ended_ || (queue_.empty() && !busy_); });
}

bool PlayerWorker::stop(int graceMs) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::milliseconds(graceMs), [this] { return ended_; })) return false;
  }
  if (thread_.joinable() && !onWorkerThread()) thread_.join();
  return true;
}

void PlayerWorker::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      task.run();
    } catch (const std::exception& e) {
      log::failure(task.context, e);
    } catch (...) {
      log::failure(task.context, "unknown failure");
    }
    // Releases what the task captured before busy_ falls, so that waitIdle does not return while
    // those objects are still held, and does so outside the lock.
    task = {};
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
  ended_ = true;
  changed_.notify_all();
}

}  // namespace brelvox
