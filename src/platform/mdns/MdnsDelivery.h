#pragma once
// The delivery thread of one responder: runs posted calls one at a time, in order, outside every lock
// of the responder. Its state is shared with the thread, so the owner may be destroyed on that thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Log.h"

namespace brelvox {

// Runs body, printing a failure instead of letting it escape: into Avahi's C code, or out of a thread.
template <class Body>
void guardCallback(const char* context, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log::failure(context, e);
  } catch (...) {
    log::failure(context, "unknown failure");
  }
}

class MdnsDelivery {
 public:
  MdnsDelivery();
  ~MdnsDelivery();
  MdnsDelivery(const MdnsDelivery&) = delete;
  MdnsDelivery& operator=(const MdnsDelivery&) = delete;

  // Queues call; ignored once stopped. A failure escaping call is printed and delivery goes on.
  void post(std::function<void()> call);
  // Drops what is still queued and waits for the running call, unless called from that call itself.
  // Idempotent, and safe from several threads at once.
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopped = false;
  };
  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::mutex joinMutex_;  // two threads that stop at once must not both join
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace brelvox
