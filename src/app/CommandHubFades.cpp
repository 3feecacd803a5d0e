// The hub's fades: a pause that turns the volume down step by step before it pauses, and a play that
// brings it back up. A fade-out holds its player's volume down until the fade-in after it has ended;
// a player that is let go meanwhile (another one chosen, or the end) gets its volume back first.
#include <chrono>
#include <thread>

#include "app/CommandHub.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

// Steps of a fade are scheduled against a fixed start, so slow steps do not stretch the whole fade.
class StepClock {
 public:
  explicit StepClock(int stepMs) : step_(stepMs), next_(std::chrono::steady_clock::now()) {}
  void wait() {
    next_ += step_;
    std::this_thread::sleep_until(next_);
  }

 private:
  std::chrono::milliseconds step_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

bool CommandHub::beginFade(int direction) {
  int idle = 0;
  if (!fadeDirection_.compare_exchange_strong(idle, direction)) return false;
  log::err(direction < 0 ? "Goint to fade out" : "Goint to fade in");
  return true;
}

void CommandHub::startFadeOut() {
  PlayerPtr player = requirePlayer();
  if (!beginFade(-1)) return;
  const int level = preFadeSliderValue_;
  uint64_t hold = 0;
  {
    std::lock_guard lock(fadeMutex_);
    hold = ++fadeHold_;
    fadeHeldPlayer_.set(player);
    fadeOutPaused_ = false;
  }
  TaskRunner::shared().run("fade out", [this, player, level, hold] { fadeOut(player, level, hold); });
}

void CommandHub::runFadeIn() {
  PlayerPtr player = fadeHeldPlayer_.get();
  if (!player) {
    fadeDirection_ = 0;
    return;
  }
  TaskRunner::shared().run("fade in", [this, player, hold = fadeHold_.load()] { fadeIn(player, hold); });
}

void CommandHub::playbackStarted() {
  if (isFaded_ && fadeDirection_ == 0) post("volume back", [this] { bringVolumeBack(); });
}

void CommandHub::bringVolumeBack() {
  if (!isFaded_ || fadeDirection_ != 0) return;
  if (settings_.getBool("fadeOut", false)) {
    if (beginFade(1)) runFadeIn();
    return;
  }
  const int level = releaseFadeHold();
  if (level < 0) return;
  renewVolumeHold();
  showVolumeQuietly(level);
}

int CommandHub::releaseFadeHold() {
  PlayerPtr held;
  const int level = preFadeSliderValue_;
  bool pauseOwed = false;
  {
    std::lock_guard lock(fadeMutex_);
    held = fadeHeldPlayer_.exchange(nullptr);
    if (!held) return -1;
    // The fade's thread and its steps still waiting see that their hold has ended.
    ++fadeHold_;
    pauseOwed = !fadeOutPaused_ && fadeDirection_ != 1;
    isFaded_ = false;
    fadeDirection_ = 0;
  }
  // A fade-out cut short still ends in the pause it was asked for, before the volume comes back.
  if (pauseOwed) {
    try {
      held->pause();
    } catch (const std::exception& e) {
      log::failure("fade out", e);
    }
  }
  log::err("Restoring volume: " + std::to_string(level));
  lastSentVolume_ = level;
  try {
    held->setVolume(level);
  } catch (const std::exception& e) {
    lastSentVolume_ = -1;
    log::failure("volume", e);
  }
  return level;
}

void CommandHub::fadeStep(const PlayerPtr& player, int volume, uint64_t hold) {
  renewVolumeHold();
  showVolumeQuietly(volume);
  lastSentVolume_ = volume;
  // Every step reaches the player; the fade goes on after a failed one, which is not told, or a fade
  // to a lost player would fill the log.
  post("fade", [this, player, volume, hold] {
    if (fadeHold_ != hold) return;
    try {
      player->setVolume(volume);
    } catch (const std::exception&) {
      lastSentVolume_ = -1;
    }
  });
}

void CommandHub::fadeOut(const PlayerPtr& player, int level, uint64_t hold) {
  StepClock steps(options_.fadeStepMs);
  for (int i = level; i >= 1 && fadeGoesOn(hold); --i) {
    fadeStep(player, i, hold);
    steps.wait();
  }
  {
    std::lock_guard lock(fadeMutex_);
    if (fadeHold_ != hold) return;
    isFaded_ = true;
    assertedPlaybackState_ = false;
  }
  // The fade ends once the player has been told to pause, after its last step.
  const bool queued = worker_.post("fade out", [this, player, hold] {
    if (fadeHold_ != hold) return;
    try {
      player->pause();
    } catch (const std::exception& e) {
      log::failure("fade out", e);
    }
    std::lock_guard lock(fadeMutex_);
    if (fadeHold_ != hold) return;
    fadeOutPaused_ = true;
    fadeDirection_ = 0;
  });
  if (queued) return;
  std::lock_guard lock(fadeMutex_);
  if (fadeHold_ == hold) fadeDirection_ = 0;
}

void CommandHub::fadeIn(const PlayerPtr& player, uint64_t hold) {
  StepClock steps(options_.fadeStepMs);
  for (int i = 0; i <= preFadeSliderValue_ && fadeGoesOn(hold); ++i) {
    fadeStep(player, i, hold);
    steps.wait();
  }
  stop_.sleepFor(options_.fadeSettleMs);
  std::lock_guard lock(fadeMutex_);
  if (fadeHold_ != hold) return;
  fadeHeldPlayer_.set(nullptr);
  fadeDirection_ = 0;
  isFaded_ = false;
}

}  // namespace brelvox
