#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace brelvox {

// A mutex taken in the order of asking. A thread that gives the lock up between many short turns (one
// chunk of a long transfer after another) cannot take it straight back while others wait for it.
class FairMutex {
 public:
  void lock() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  // Waits in line until the deadline at most; a thread that gives up leaves its place to the next.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_++;
    if (turn_.wait_until(lock, deadline, [&] { return serving_ == ticket; })) return true;
    abandoned_.insert(ticket);
    return false;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
      while (abandoned_.erase(serving_) > 0) ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
  // Tickets of waiters that gave up before their turn; at most one per waiting thread.
  std::set<uint64_t> abandoned_;
};

}  // namespace brelvox
