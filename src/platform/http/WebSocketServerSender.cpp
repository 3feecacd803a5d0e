/*
 * Runs a fixed set of threads that take sessions from one shared queue and call drain on each; a
 * session with more to write puts itself back at the end.
 */
#include "platform/http/WebSocketServerSender.h"

#include "platform/http/WebSocketServerSession.h"

namespace brelvox {

WebSocketServerSender::WebSocketServerSender(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WebSocketServerSender::~WebSocketServerSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void WebSocketServerSender::schedule(std::shared_ptr<WebSocketServerSession> session) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(session));
  }
  ready_.notify_one();
}

void WebSocketServerSender::run() {
  for (;;) {
    std::shared_ptr<WebSocketServerSession> session;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping ends a thread only when the queue is empty, so sessions already waiting are still
      // drained.
      if (queue_.empty()) return;
      session = std::move(queue_.front());
      queue_.pop_front();
    }
    // mutex_ must be free here: drain may call schedule, which locks it.
    session->drain();
  }
}

}  // namespace brelvox
