#pragma once
// The path work one connection's messages may cause over time: it fills at a steady rate up to a
// ceiling, so a sender of many costly messages waits for its own work, not everyone's.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace zephlink {

class PathWorkAllowance {
 public:
  static constexpr size_t kBytesPerSecond = 4 * 1024 * 1024;
  static constexpr size_t kCeiling = 8 * 1024 * 1024;

  // Up to most bytes of what has filled up; the rest of it stays.
  size_t take(size_t most) {
    std::lock_guard lock(mutex_);
    refillLocked();
    size_t granted = std::min(most, level_);
    level_ -= granted;
    return granted;
  }
  void giveBack(size_t unused) {
    std::lock_guard lock(mutex_);
    level_ = std::min(kCeiling, level_ + unused);
  }

 private:
  void refillLocked() {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - filledAt_).count();
    if (elapsed <= 0) return;
    const auto gained = static_cast<size_t>(static_cast<double>(elapsed) * kBytesPerSecond / 1e6);
    if (gained == 0) return;
    level_ = std::min(kCeiling, level_ + gained);
    filledAt_ = now;
  }

  std::mutex mutex_;
  size_t level_ = kCeiling;
  std::chrono::steady_clock::time_point filledAt_ = std::chrono::steady_clock::now();
};

}  // namespace zephlink
