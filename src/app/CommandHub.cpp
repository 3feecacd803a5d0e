// The command hub: every transport and volume command passes these rules before the player is told.
#include "app/CommandHub.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/PlayerStateRecord.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

Shared<PlayerPtr>& currentPlayerSlot() {
  static Shared<PlayerPtr> slot;
  return slot;
}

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

PlayerPtr CommandHub::musicPlayerRemote() { return currentPlayerSlot().get(); }

void CommandHub::setMusicPlayerRemote(PlayerPtr player) { currentPlayerSlot().set(std::move(player)); }

CommandHub::CommandHub(Settings& settings, const BrelvoxOptions& options, std::string hostname)
    : settings_(settings), options_(options), hostname_(std::move(hostname)) {
  worker_.setAfterKindedCall([this] { commandReachedPlayer(); });
}

CommandHub::~CommandHub() {
  beginShutdown();
  finishShutdown(0);
}

void CommandHub::beginShutdown() {
  keepRunning_ = false;
  stop_.stop();
  PlayerPtr player = musicPlayerRemote();
  if (player && interrupted_.exchange(player) != player) player->interrupt();
}

bool CommandHub::finishShutdown(int graceMs) {
  const bool ended = worker_.stop(graceMs);
  // A backend whose making was under way when the end began has just become current.
  PlayerPtr player = musicPlayerRemote();
  if (player && interrupted_.exchange(player) != player) player->interrupt();
  return ended;
}

void CommandHub::post(std::string context, std::function<void()> command) {
  worker_.post(std::move(context), std::move(command));
}

void CommandHub::toPlayer(std::string context, std::function<void(MusicPlayerRemote&)> call) {
  if (worker_.onWorkerThread()) {
    call(*requirePlayer());
    return;
  }
  const std::string kind = context;
  worker_.postLimited(kind, kMaxWaitingOfAKind, std::move(context),
                      [this, call = std::move(call)] { call(*requirePlayer()); });
}

void CommandHub::setAfterCommand(std::function<void()> after) { afterCommand_.set(std::move(after)); }

// The poll loop's nudge, as after a command.
void CommandHub::playerStateArrived() {
  if (auto after = afterCommand_.get()) after();
}

void CommandHub::commandReachedPlayer() {
  expireKeptRecords();
  if (auto after = afterCommand_.get()) after();
}

void CommandHub::sendVolume(int value, bool coalesce) {
  lastSentVolume_ = value;
  auto send = [this, value, coalesce] {
    try {
      requirePlayer()->setVolume(value);
    } catch (const std::exception& e) {
      // What the player has is not known now; the next polled volume stands for it.
      lastSentVolume_ = -1;
      // A fade's failed step is skipped quietly, or a fade to a lost player would fill the log.
      if (coalesce) log::failure("volume", e);
    }
  };
  if (coalesce && worker_.onWorkerThread())
    send();
  else if (coalesce)
    worker_.postLatest("volume", "volume", std::move(send));
  else
    post("fade", std::move(send));
}

void CommandHub::notePlayerVolume(int value) { lastSentVolume_ = value; }

PlayerPtr CommandHub::requirePlayer() const {
  PlayerPtr player = musicPlayerRemote();
  if (!player) throw std::runtime_error("no player selected");
  return player;
}

// Of a flood, only what the player can answer reaches it: the latest play or pause and the latest
// volume wait, and a few skips each way.
void CommandHub::play() { worker_.postLatest("playback", "play", [this] { doPlay(); }); }
void CommandHub::pause() { worker_.postLatest("playback", "pause", [this] { doPause(); }); }
void CommandHub::next() {
  worker_.postLimited("next", kMaxWaitingSkips, "next", [this] { doSkip(true); });
}
void CommandHub::previous() {
  worker_.postLimited("previous", kMaxWaitingSkips, "previous", [this] { doSkip(false); });
}
void CommandHub::setVolume(int volume) {
  worker_.postLatest("volume", "volume", [this, volume] { doSetVolume(volume); });
}

void CommandHub::doPlay() {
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
  // With the fade switched off since, the level the fade left behind must not stay.
  if (isFaded_) bringVolumeBack();
}

void CommandHub::doPause() {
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

void CommandHub::doSkip(bool forward) {
  const bool lock = settings_.getBool("lockSkip", false);
  if (fadeDirection_ != 0) return;
  if (lock && isPlaying_) return;
  if (forward)
    requirePlayer()->next();
  else
    requirePlayer()->previous();
}

void CommandHub::playbackStarted() {
  if (isFaded_ && fadeDirection_ == 0) post("volume back", [this] { bringVolumeBack(); });
}

void CommandHub::bringVolumeBack() {
  if (!isFaded_ || fadeDirection_ != 0) return;
  if (settings_.getBool("fadeOut", false)) {
    startFadeIn();
    return;
  }
  const int level = preFadeSliderValue_;
  log::err("Restoring volume: " + std::to_string(level));
  isFaded_ = false;
  fadeStep(level);
}

void CommandHub::startFadeIn() {
  int idle = 0;
  if (!fadeDirection_.compare_exchange_strong(idle, 1)) return;
  log::err("Goint to fade in");
  TaskRunner::shared().run("fade in", [this] { fadeIn(); });
}

void CommandHub::fadeStep(int volume) {
  renewVolumeHold();
  showVolumeQuietly(volume);
  // Every step reaches the player; the fade goes on after a failed one.
  sendVolume(volume, false);
}

void CommandHub::fadeOut() {
  StepClock steps(options_.fadeStepMs);
  for (int i = preFadeSliderValue_; i >= 1 && keepRunning_; --i) {
    fadeStep(i);
    steps.wait();
  }
  isFaded_ = true;
  assertedPlaybackState_ = false;
  // The fade ends once the player has been told to pause, after its last step.
  const bool queued = worker_.post("fade out", [this] {
    try {
      requirePlayer()->pause();
    } catch (const std::exception& e) {
      log::failure("fade out", e);
    }
    fadeDirection_ = 0;
  });
  if (!queued) fadeDirection_ = 0;
}

void CommandHub::fadeIn() {
  StepClock steps(options_.fadeStepMs);
  for (int i = 0; i <= preFadeSliderValue_ && keepRunning_; ++i) {
    fadeStep(i);
    steps.wait();
  }
  stop_.sleepFor(options_.fadeSettleMs);
  fadeDirection_ = 0;
  isFaded_ = false;
}

void CommandHub::doSetVolume(int volume) {
  if (isFaded_ || fadeDirection_ != 0) return;
  log::err("SETTING VOLUME: " + std::to_string(volume));
  renewVolumeHold();
  moveVolumeSlider(std::clamp(volume, 0, 100));
}

void CommandHub::moveVolumeSlider(int value) {
  if (value == volumeSliderValue_) return;
  stateChanged(value);
  view().showVolume(value);
}

void CommandHub::showVolumeQuietly(int value) {
  volumeSliderValue_ = value;
  view().showVolume(value);
}

void CommandHub::moveFadeLevel(int value) {
  preFadeSliderValue_ = value;
  view().showFadeLevel(value);
}

void CommandHub::stateChanged(int value) {
  volumeSliderValue_ = value;
  if (fadeDirection_ != 0) return;
  log::err("Volume Slider: " + std::to_string(value));
  renewVolumeHold();
  PlayerState last = playerState_.get();
  if (!last) return;
  // Compared with what the player was last told, which a command still on its way may have changed
  // since the last poll saw the player.
  const int known = lastSentVolume_;
  if ((known >= 0 ? known : json::getInt(*last, "volume", value)) == value) {
    log::err("NON CHANGE");
    return;
  }
  log::err("Sending change to player");
  sendVolume(value, true);
}

// The dialogs of configure belong to the window's thread, so this one call stays on the caller's.
void CommandHub::configure(QWidget* parent) { requirePlayer()->configure(parent); }

void CommandHub::enqueue(const TrackPtr& track) {
  toPlayer("enqueue", [track](MusicPlayerRemote& player) { player.enqueue(track); });
}

Artwork CommandHub::getArtwork() { return requirePlayer()->getArtwork(); }
TrackList CommandHub::searchLibrary(const std::string& text) { return requirePlayer()->searchLibrary(text); }

void CommandHub::setRepeat(bool on) {
  toPlayer("repeat", [on](MusicPlayerRemote& player) { player.setRepeat(on); });
}

void CommandHub::setShuffle(bool on) {
  toPlayer("shuffle", [on](MusicPlayerRemote& player) { player.setShuffle(on); });
}

void CommandHub::selectPlayer(const std::string& name) {
  worker_.postLatest("player", "player " + name, [this, name] { doSelectPlayer(name); });
}

}  // namespace brelvox
