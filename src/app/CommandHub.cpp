// The command hub: every transport and volume command passes these rules before the player is told.
#include <chrono>
#include <thread>

#include <QMetaObject>
#include <QSlider>
#include <QThread>

#include "app/Brelvox.h"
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

void Brelvox::play() {
  if (fadeDirection_ != 0) return;
  const bool fade = settings_.getBool("fadeOut", false);
  if (fade && isFaded_) {
    int idle = 0;
    if (!fadeDirection_.compare_exchange_strong(idle, 1)) return;
    log::err("Goint to fade in");
    try {
      requirePlayer()->play();
    } catch (...) {
      fadeDirection_ = 0;
      throw;
    }
    assertedPlaybackState_ = true;
    TaskRunner::shared().run("fade in", [this] { fadeIn(); });
    return;
  }
  requirePlayer()->play();
  assertedPlaybackState_ = true;
}

void Brelvox::pause() {
  if (fadeDirection_ != 0) return;
  PlayerState last = playerState_.get();
  if (!last) return;
  const int64_t volume = json::getInt(*last, "volume", 100);
  const bool fade = settings_.getBool("fadeOut", false);
  if (fade && volume >= 1 && !isFaded_) {
    int idle = 0;
    if (!fadeDirection_.compare_exchange_strong(idle, -1)) return;
    log::err("Goint to fade out");
    TaskRunner::shared().run("fade out", [this] { fadeOut(); });
    return;
  }
  assertedPlaybackState_ = false;
  requirePlayer()->pause();
}

void Brelvox::fadeStep(int volume) {
  renewVolumeHold();
  setVolumeSliderFromWorker(volume, false);
  try {
    if (PlayerPtr player = musicPlayerRemote()) player->setVolume(volume);
  } catch (const std::exception&) {
    // A failed step is skipped; the fade goes on with the next one.
  }
}

void Brelvox::fadeOut() {
  StepClock steps(options_.fadeStepMs);
  for (int i = preFadeSliderValue_; i >= 1; --i) {
    fadeStep(i);
    steps.wait();
  }
  isFaded_ = true;
  assertedPlaybackState_ = false;
  try {
    requirePlayer()->pause();
  } catch (const std::exception& e) {
    log::failure("fade out", e);
  }
  fadeDirection_ = 0;
}

void Brelvox::fadeIn() {
  StepClock steps(options_.fadeStepMs);
  for (int i = 0; i <= preFadeSliderValue_; ++i) {
    fadeStep(i);
    steps.wait();
  }
  stopPolling_.sleepFor(options_.fadeSettleMs);
  fadeDirection_ = 0;
  isFaded_ = false;
}

void Brelvox::next() {
  const bool lock = settings_.getBool("lockSkip", false);
  if (fadeDirection_ != 0) return;
  if (lock && isPlaying_) return;
  requirePlayer()->next();
}

void Brelvox::previous() {
  const bool lock = settings_.getBool("lockSkip", false);
  if (fadeDirection_ != 0) return;
  if (lock && isPlaying_) return;
  requirePlayer()->previous();
}

void Brelvox::setVolume(int volume) {
  if (isFaded_ || fadeDirection_ != 0) return;
  log::err("SETTING VOLUME: " + std::to_string(volume));
  renewVolumeHold();
  setVolumeSliderFromWorker(std::clamp(volume, 0, 100), true);
}

void Brelvox::renewVolumeHold() { volumeReadLockoutUntil_ = now() + options_.volumeHoldMs; }

void Brelvox::setVolumeSliderFromWorker(int value, bool notify) {
  auto apply = [this, value, notify] {
    if (notify) {
      volumeSlider_->setValue(value);  // an unchanged value emits nothing, so nothing is sent
    } else {
      // Fade steps tell the player themselves; the slider only shows the level.
      QSignalBlocker quiet(volumeSlider_);
      volumeSlider_->setValue(value);
      volumeSliderValue_ = value;
    }
  };
  onGuiThread(apply);
}

void Brelvox::stateChanged(int value) {
  volumeSliderValue_ = value;
  if (fadeDirection_ != 0) return;
  log::err("Volume Slider: " + std::to_string(value));
  renewVolumeHold();
  PlayerState last = playerState_.get();
  if (!last) return;
  if (json::getInt(*last, "volume", value) == value) {
    log::err("NON CHANGE");
    return;
  }
  log::err("Sending change to player");
  try {
    requirePlayer()->setVolume(value);
  } catch (const std::exception& e) {
    log::failure("volume", e);
  }
}

PlayerState Brelvox::getPlayerState() { return playerState_.get(); }

void Brelvox::configure(QWidget* parent) { requirePlayer()->configure(parent); }
void Brelvox::enqueue(const TrackPtr& track) { requirePlayer()->enqueue(track); }
Artwork Brelvox::getArtwork() { return requirePlayer()->getArtwork(); }
TrackList Brelvox::searchLibrary(const std::string& text) { return requirePlayer()->searchLibrary(text); }
void Brelvox::setRepeat(bool on) { requirePlayer()->setRepeat(on); }
void Brelvox::setShuffle(bool on) { requirePlayer()->setShuffle(on); }

}  // namespace brelvox
