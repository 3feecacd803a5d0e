#include "platform/http/HandlerPool.h"

#include <algorithm>
#include <system_error>

#include "platform/Log.h"

namespace brelvox {

namespace {
thread_local bool poolThread = false;
}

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
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void* HandlerPool::run(void* self) {
  auto& pool = *static_cast<HandlerPool*>(self);
  poolThread = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool.mutex_);
      pool.ready_.wait(lock, [&] { return pool.stopping_ || !pool.tasks_.empty(); });
      if (pool.tasks_.empty()) return nullptr;
      task = std::move(pool.tasks_.front());
      pool.tasks_.pop_front();
    }
    log::guarded("HTTP handler", task);
  }
}

}  // namespace brelvox
