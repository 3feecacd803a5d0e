/*
 * Keeps the call list and the last state under one mutex, which is not held while the test's hooks
 * run.
 */
#include "support/FakeApplication.h"

namespace brelvox::test {

FakeApplication::FakeApplication() = default;

void FakeApplication::setLastState(PlayerState state) {
  std::lock_guard lock(mutex_);
  lastState_ = std::move(state);
}

void FakeApplication::setLastState(Json state) { setLastState(std::make_shared<const Json>(std::move(state))); }

PlayerState FakeApplication::getPlayerState() {
  std::lock_guard lock(mutex_);
  return lastState_;
}

TrackList FakeApplication::searchLibrary(const std::string& text) {
  record("search:" + text);
  return {};
}

std::vector<std::string> FakeApplication::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeApplication::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeApplication::record(const std::string& call) {
  // The hooks run unlocked so that they may call calls() or setLastState without deadlock. If
  // beforeCall throws, the call is not recorded and afterCall does not run.
  if (beforeCall) beforeCall(call);
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  if (afterCall) afterCall(call);
}

}  // namespace brelvox::test
