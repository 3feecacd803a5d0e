/*
 * Runs queued calls on one thread and decides, at posting time, which waiting calls merge, give
 * way or are dropped. The post functions differ in the merge rule and limit they hand to enqueue;
 * loop takes tasks from the front and runs them with the mutex released, so posting does not wait
 * for a running call. One condition variable serves new work, idleness and the thread's end, hence
 * notify_all throughout.
 */
#include "app/PlayerWorker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "platform/Log.h"

namespace brelvox {

PlayerWorker::PlayerWorker(size_t capacity) : capacity_(capacity), thread_([this] { loop(); }) {}

PlayerWorker::~PlayerWorker() {
  // With no grace, stop may return before the running call does; the join then waits for it
  // without a limit, so what that call uses must outlive the worker.
  stop(0);
  if (thread_.joinable()) thread_.join();
}

std::function<void(int)> PlayerWorker::once(std::function<void()> task) {
  return [task = std::move(task)](int) { task(); };
}

bool PlayerWorker::post(std::string context, std::function<void()> task) {
  return enqueue({{}, std::move(context), once(std::move(task))}, Merge::none, capacity_);
}

bool PlayerWorker::postLatest(const std::string& kind, std::string context, std::function<void()> task) {
  return enqueue({kind, std::move(context), once(std::move(task))}, Merge::latest, capacity_);
}

bool PlayerWorker::postFence(const std::string& kind, std::string context, std::function<void()> task) {
  return enqueue({kind, std::move(context), once(std::move(task)), 1, true}, Merge::latest, capacity_);
}

bool PlayerWorker::postCounted(const std::string& kind, int maxCount, std::string context,
                               std::function<void(int)> task) {
  return enqueue({kind, std::move(context), std::move(task)}, Merge::count, capacity_, maxCount);
}

bool PlayerWorker::postLimited(const std::string& kind, size_t maxWaiting, std::string context,
                               std::function<void()> task) {
  return enqueue({kind, std::move(context), once(std::move(task))}, Merge::none, maxWaiting);
}

bool PlayerWorker::finish(std::string context, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || finishing_) return false;
    finishing_ = true;
    queue_.clear();
    // Pushed directly, since enqueue refuses posts once finishing_ is set.
    queue_.push_back({{}, std::move(context), once(std::move(task))});
  }
  changed_.notify_all();
  return true;
}

void PlayerWorker::setAfterKindedCall(std::function<void()> after) {
  std::lock_guard lock(mutex_);
  afterKindedCall_ = std::move(after);
}

// Searches from the back to the nearest fence or call of the same kind. With volume, fence, play
// waiting, a new volume meets the fence first and removes nothing; with volume, play waiting, the
// old volume goes.
void PlayerWorker::dropReplacedLocked(const Task& task) {
  auto found =
      std::find_if(queue_.rbegin(), queue_.rend(), [&](const Task& t) { return t.fence || t.kind == task.kind; });
  if (found == queue_.rend() || found->kind != task.kind) return;
  // Calls that wait after a fence were sent for it; the fence stays with them.
  if (task.fence && found != queue_.rbegin()) return;
  queue_.erase(std::next(found).base());
}

bool PlayerWorker::enqueue(Task task, Merge merge, size_t maxWaiting, int maxCount) {
  std::string line;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || finishing_) return false;
    auto sameKind = [&](const Task& t) { return !task.kind.empty() && t.kind == task.kind; };
    // Only the call at the back can absorb another, so the order across kinds holds. With maxCount
    // 3, three posts leave one call with count 3 and a fourth is dropped.
    if (merge == Merge::count && !queue_.empty() && sameKind(queue_.back())) {
      if (queue_.back().count < maxCount) {
        ++queue_.back().count;
        return true;
      }
      reportDropsLocked(task.context, line);
    } else {
      // The replaced call leaves before the size is checked, so a full queue still takes a newer
      // value in its place.
      if (merge == Merge::latest) dropReplacedLocked(task);
      const bool kindFull = !task.kind.empty() &&
                            static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), sameKind)) >= maxWaiting;
      if (queue_.size() >= capacity_ || kindFull) {
        reportDropsLocked(task.context, line);
      } else {
        queue_.push_back(std::move(task));
        queued = true;
      }
    }
  }
  if (!line.empty()) log::err(line);
  if (queued) changed_.notify_all();
  return queued;
}

void PlayerWorker::reportDropsLocked(const std::string& context, std::string& line) {
  // Only the first drop fills line: five drops print it once and later the total of 5, while a
  // single drop gets no total.
  if (dropped_++ == 0)
    line = context + ": too many commands wait for the player; this one and any more until it catches up are dropped";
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
    // Copied under the mutex, since setAfterKindedCall may replace it while the task runs.
    std::function<void()> after = task.kind.empty() ? nullptr : afterKindedCall_;
    lock.unlock();
    try {
      task.run(task.count);
    } catch (const std::exception& e) {
      log::failure(task.context, e);
    } catch (...) {
      log::failure(task.context, "unknown failure");
    }
    // Frees what the task captured before the hook runs and before waitIdle can report idle.
    task = {};
    if (after) after();
    lock.lock();
    // Caught up: the flood's count is told once.
    if (const size_t dropped = queue_.empty() ? std::exchange(dropped_, 0) : 0; dropped > 1) {
      lock.unlock();
      log::err(std::to_string(dropped) + " commands were dropped while the player was busy");
      lock.lock();
    }
    busy_ = false;
    changed_.notify_all();
  }
  ended_ = true;
  changed_.notify_all();
}

}  // namespace brelvox
