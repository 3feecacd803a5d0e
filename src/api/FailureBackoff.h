#pragma once
// The pause before something that failed is tried again: the first pause after a failure, doubled at
// each further failure of the same thing up to the longest; a success, or another thing, starts over.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace brelvox {

class FailureBackoff {
 public:
  static constexpr int64_t kFirstPauseMs = 2000;
  static constexpr int64_t kLongestPauseMs = 60000;

  explicit FailureBackoff(int64_t firstPauseMs = kFirstPauseMs, int64_t longestPauseMs = kLongestPauseMs)
      : firstPauseMs_(firstPauseMs), longestPauseMs_(longestPauseMs) {}

  // False while the pause after the last failure of key lasts.
  bool mayTry(const std::string& key, int64_t nowMs) const {
    std::lock_guard lock(mutex_);
    return !failing_ || key != key_ || nowMs >= retryAtMs_;
  }

  void failed(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    pauseMs_ = failing_ && key == key_ ? std::min(pauseMs_ * 2, longestPauseMs_) : firstPauseMs_;
    failing_ = true;
    key_ = key;
    retryAtMs_ = nowMs + pauseMs_;
  }

  void succeeded() {
    std::lock_guard lock(mutex_);
    failing_ = false;
  }

 private:
  const int64_t firstPauseMs_;
  const int64_t longestPauseMs_;
  mutable std::mutex mutex_;
  bool failing_ = false;
  std::string key_;
  int64_t retryAtMs_ = 0;
  int64_t pauseMs_ = 0;
};

}  // namespace brelvox
