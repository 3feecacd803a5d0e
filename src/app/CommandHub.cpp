// The command hub: every transport and volume command passes these rules before the player is told.
#include "app/CommandHub.h"

#include <algorithm>

#include "api/PlayerStateRecord.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

// Being local to the function, the slot is built at its first use, and the language makes that
// thread-safe. It therefore does not depend on the order in which source files initialize their
// statics.
Shared<PlayerPtr>& currentPlayerSlot() {
  static Shared<PlayerPtr> slot;
  return slot;
}

}  // namespace

PlayerPtr CommandHub::musicPlayerRemote() { return currentPlayerSlot().get(); }

void CommandHub::setMusicPlayerRemote(PlayerPtr player) { currentPlayerSlot().set(std::move(player)); }

CommandHub::CommandHub(Settings& settings, const BrelvoxOptions& options, std::string hostname)
    : settings_(settings), options_(options), hostname_(std::move(hostname)) {
  worker_.setAfterKindedCall([this] { commandReachedPlayer(); });
}

// With a grace of 0 this does not wait for a running command. The waiting happens in the
// destructor of worker_, which joins its thread before the members declared above it are
// destroyed.
CommandHub::~CommandHub() {
  beginShutdown();
  finishShutdown(0);
}

void CommandHub::beginShutdown() {
  keepRunning_ = false;
  stop_.stop();
  // Left turned down, the player would play at that level after the end, and after the next start.
  if (fadeHeldPlayer_.get() && !worker_.onWorkerThread() &&
      worker_.finish("volume back", [this] { releaseFadeHold(); }))
    worker_.waitIdle(kVolumeBackMs);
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

bool CommandHub::toPlayer(std::string context, std::function<void(MusicPlayerRemote&)> call) {
  if (worker_.onWorkerThread()) {
    call(*requirePlayer());
    return true;
  }
  const std::string kind = context;
  return worker_.postLimited(kind, kMaxWaitingOfAKind, std::move(context),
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

void CommandHub::sendVolume(int value) {
  lastSentVolume_ = value;
  auto send = [this, value] {
    try {
      requirePlayer()->setVolume(value);
    } catch (const std::exception& e) {
      // What the player has is not known now; the next polled volume stands for it.
      lastSentVolume_ = -1;
      log::failure("volume", e);
    }
  };
  if (worker_.onWorkerThread())
    send();
  else
    worker_.postLatest("volume", "volume", std::move(send));
}

void CommandHub::notePlayerVolume(int value) { lastSentVolume_ = value; }

PlayerPtr CommandHub::requirePlayer() const {
  PlayerPtr player = musicPlayerRemote();
  if (!player) throw std::runtime_error("no player selected");
  return player;
}

// Of a flood, only what the player can answer reaches it: the latest play or pause and the latest
// volume wait; skips sent back to back are counted, not queued one by one.
void CommandHub::play() { worker_.postLatest("playback", "play", [this] { doPlay(); }); }
void CommandHub::pause() { worker_.postLatest("playback", "pause", [this] { doPause(); }); }
void CommandHub::next() {
  worker_.postCounted("next", kMaxSkipsInABurst, "next", [this](int times) { doSkips(true, times); });
}
void CommandHub::previous() {
  worker_.postCounted("previous", kMaxSkipsInABurst, "previous", [this](int times) { doSkips(false, times); });
}
void CommandHub::setVolume(int volume) {
  worker_.postLatest("volume", "volume", [this, volume] { doSetVolume(volume); });
}

void CommandHub::doPlay() {
  if (fadeDirection_ != 0) return;
  const bool fade = settings_.getBool("fadeOut", false);
  if (fade && isFaded_) {
    PlayerPtr player = requirePlayer();
    if (!beginFade(1)) return;
    try {
      player->play();
    } catch (...) {
      fadeDirection_ = 0;
      throw;
    }
    assertedPlaybackState_ = true;
    runFadeIn();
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
    startFadeOut();
    return;
  }
  assertedPlaybackState_ = false;
  requirePlayer()->pause();
}

void CommandHub::doSkips(bool forward, int times) {
  for (int i = 0; i < times && keepRunning_; ++i) {
    if (fadeDirection_ != 0) return;
    if (settings_.getBool("lockSkip", false) && isPlaying_) return;
    PlayerPtr player = requirePlayer();
    if (forward)
      player->next();
    else
      player->previous();
  }
}

// Refused during a fade and while faded, so the fade keeps control of the level. Otherwise the
// value is limited, 140 becoming 100, and reaches the player through moveVolumeSlider and
// stateChanged.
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
  // Compared with what the player was last told, which a command still on its way may have changed
  // since the last poll saw the player. A player just chosen, not seen yet, is told.
  const int known = lastSentVolume_;
  PlayerState last = playerState_.get();
  if ((known >= 0 || last) && (known >= 0 ? known : json::getInt(*last, "volume", value)) == value) {
    log::err("NON CHANGE");
    return;
  }
  log::err("Sending change to player");
  sendVolume(value);
}

// The dialogs of configure belong to the window's thread, so this one call stays on the caller's.
void CommandHub::configure(QWidget* parent) { requirePlayer()->configure(parent); }

void CommandHub::enqueue(const TrackPtr& track) { enqueueSelection({track}); }

bool CommandHub::enqueueSelection(std::vector<TrackPtr> tracks) {
  if (tracks.empty()) return true;
  return toPlayer("enqueue", [this, tracks = std::move(tracks)](MusicPlayerRemote& player) {
    for (const TrackPtr& track : tracks) {
      if (!keepRunning_) return;
      // One track the player refuses does not cost the others their place.
      try {
        player.enqueue(track);
      } catch (const std::exception& e) {
        log::failure("enqueue", e);
      }
    }
  });
}

// Made on the caller's own thread because the result is handed back: the caller waits for the
// player, and the call is not ordered with the queued commands. Without a player it throws.
Artwork CommandHub::getArtwork() { return requirePlayer()->getArtwork(); }
TrackList CommandHub::searchLibrary(const std::string& text) { return requirePlayer()->searchLibrary(text); }

void CommandHub::setRepeat(bool on) {
  toPlayer("repeat", [on](MusicPlayerRemote& player) { player.setRepeat(on); });
}

void CommandHub::setShuffle(bool on) {
  toPlayer("shuffle", [on](MusicPlayerRemote& player) { player.setShuffle(on); });
}

void CommandHub::selectPlayer(const std::string& name) {
  // Whatever is sent after the choice is meant for the player chosen.
  worker_.postFence("player", "player " + name, [this, name] { doSelectPlayer(name); });
}

}  // namespace brelvox
