#include "platform/http/HandlerPool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/Log.h"

namespace brelvox {

namespace {
thread_local bool poolThread = false;
// A thread that finished a task looks for the next one this long before it sleeps: under load the
// next request comes within it, and a wake-up costs more than the look.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
}  // namespace

HandlerPool::~HandlerPool() { stop(); }

bool HandlerPool::onPoolThread() { return poolThread; }

void HandlerPool::start(int threads) {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  for (int i = 0; i < std::max(1, threads); ++i) {
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, &HandlerPool::run, this);
    if (error != 0) {
      pthread_attr_destroy(&attributes);
      throw std::system_error(error, std::generic_category(), "handler thread");
    }
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
}

void HandlerPool::stop() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

void HandlerPool::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    wake = sleeping_ > 0;
  }
  if (wake) ready_.notify_one();
}

// Waits for a task; false when the pool stops and nothing is left to run.
bool HandlerPool::take(std::function<void()>& task) {
  auto spinUntil = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < spinUntil)
    std::this_thread::yield();
  std::unique_lock lock(mutex_);
  ++sleeping_;
  ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
  --sleeping_;
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.store(tasks_.size(), std::memory_order_relaxed);
  return true;
}

void* HandlerPool::run(void* self) {
  auto& pool = *static_cast<HandlerPool*>(self);
  poolThread = true;
  std::function<void()> task;
  while (pool.take(task)) {
    log::guarded("HTTP handler", task);
    task = nullptr;
  }
  return nullptr;
}

}  // namespace brelvox
