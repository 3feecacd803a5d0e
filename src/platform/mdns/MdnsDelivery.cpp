#include "platform/mdns/MdnsDelivery.h"

namespace brelvox {

MdnsDelivery::MdnsDelivery() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { loop(state); });
  threadId_ = thread_.get_id();
}

MdnsDelivery::~MdnsDelivery() {
  stop();
  // Only when destroyed from its own call: the thread ends by itself once that call returns.
  if (threadId_ == std::this_thread::get_id()) thread_.detach();
}

void MdnsDelivery::post(std::function<void()> call) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->queue.push_back(std::move(call));
  }
  state_->wake.notify_one();
}

void MdnsDelivery::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->queue.clear();
  }
  state_->wake.notify_one();
  if (threadId_ == std::this_thread::get_id()) return;
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void MdnsDelivery::loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
    if (state->stopped) return;
    std::function<void()> call = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    guardCallback("mDNS listener", call);
    // The call and what it holds go before the next one, outside the lock.
    call = nullptr;
    lock.lock();
  }
}

}  // namespace brelvox
