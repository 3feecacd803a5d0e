#include "app/PlayerWorker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/Log.h"

namespace brelvox {

PlayerWorker::PlayerWorker(size_t capacity) : capacity_(capacity), thread_([this] { loop(); }) {}

PlayerWorker::~PlayerWorker() {
  stop(0);
  if (thread_.joinable()) thread_.join();
}

bool PlayerWorker::post(std::string context, std::function<void()> task) {
  return enqueue({{}, std::move(context), std::move(task)}, false, capacity_);
}

bool PlayerWorker::postLatest(const std::string& kind, std::string context, std::function<void()> task) {
  return enqueue({kind, std::move(context), std::move(task)}, true, capacity_);
}

bool PlayerWorker::postLimited(const std::string& kind, size_t maxWaiting, std::string context,
                               std::function<void()> task) {
  return enqueue({kind, std::move(context), std::move(task)}, false, maxWaiting);
}

void PlayerWorker::setAfterKindedCall(std::function<void()> after) {
  std::lock_guard lock(mutex_);
  afterKindedCall_ = std::move(after);
}

bool PlayerWorker::enqueue(Task task, bool replaceSameKind, size_t maxWaiting) {
  std::string line;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    auto sameKind = [&](const Task& t) { return !task.kind.empty() && t.kind == task.kind; };
    if (replaceSameKind) {
      if (auto it = std::find_if(queue_.begin(), queue_.end(), sameKind); it != queue_.end()) {
        *it = std::move(task);
        return true;
      }
    }
    const bool kindFull =
        !task.kind.empty() && static_cast<size_t>(std::count_if(queue_.begin(), queue_.end(), sameKind)) >= maxWaiting;
    if (queue_.size() >= capacity_ || kindFull) {
      reportDropsLocked(task.context, line);
    } else {
      queue_.push_back(std::move(task));
      queued = true;
    }
  }
  if (!line.empty()) log::err(line);
  if (queued) changed_.notify_all();
  return queued;
}

void PlayerWorker::reportDropsLocked(const std::string& context, std::string& line) {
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
    std::function<void()> after = task.kind.empty() ? nullptr : afterKindedCall_;
    lock.unlock();
    try {
      task.run();
    } catch (const std::exception& e) {
      log::failure(task.context, e);
    } catch (...) {
      log::failure(task.context, "unknown failure");
    }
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
