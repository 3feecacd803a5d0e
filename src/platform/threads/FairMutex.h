#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace brelvox
