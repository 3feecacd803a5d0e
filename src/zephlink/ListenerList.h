#pragma once
// A lock-guarded ordered list without duplicates. Fan-outs iterate over a snapshot, so listeners may be
// added or removed while a fan-out runs; it works on the entries present when it started.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace zephlink {

template <class T>
class ListenerList {
 public:
  using Ptr = std::shared_ptr<T>;

  void add(Ptr item) {
    if (!item) return;
    std::lock_guard lock(mutex_);
    if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(std::move(item));
  }
  void remove(const Ptr& item) {
    std::lock_guard lock(mutex_);
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) items_.erase(it);
  }
  bool contains(const Ptr& item) const {
    std::lock_guard lock(mutex_);
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }
  std::vector<Ptr> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ptr> items_;
};

}  // namespace zephlink
