// The poll loop: once a second the player's state becomes the state message, every remote gets it and
// the window shows it.
#include "app/PollLoop.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <utility>

#include "api/PlayerStateRecord.h"
#include "platform/Log.h"

namespace brelvox {

std::string PollLoop::getDurationBreakdown(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t hours = seconds / 3600;
  const int64_t minutes = (seconds % 3600) / 60;
  const int64_t rest = seconds % 60;
  char text[48];
  if (hours > 0)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(rest));
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(rest));
  return text;
}

// Counts below one add nothing, and each part brings its own leading space: 2, 1 and "Pad" give "
// +2 WebSockets +1 vantrel +Pad".
std::string PollLoop::remoteStatusText(int webSockets, int relayConnections,
                                       const std::vector<std::string>& controllers) {
  std::string text;
  if (webSockets == 1)
    text += " +1 WebSocket";
  else if (webSockets >= 2)
    text += " +" + std::to_string(webSockets) + " WebSockets";
  if (relayConnections == 1)
    text += " +1 vantrel";
  else if (relayConnections >= 2)
    text += " +" + std::to_string(relayConnections) + " vantrel";
  for (const auto& name : controllers) text += " +" + name;
  return text;
}

void PassTimer::nudge() {
  std::lock_guard lock(mutex_);
  nudged_ = true;
  changed_.notify_all();
}

void PassTimer::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool PassTimer::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// Waits twice: up to earliest only a stop counts, after that a nudge does too. Since nudged_ stays
// set, with earliestMs 100 and periodMs 1000 a command at 30 ms starts the next pass at 100 ms,
// and one at 400 ms starts it at once. A periodMs below earliestMs shortens the spacing as well,
// so a short wait is kept.
void PassTimer::waitAfterPass(std::chrono::steady_clock::time_point passStart, int64_t periodMs,
                              int64_t earliestMs) {
  const auto regular = passStart + std::chrono::milliseconds(periodMs);
  const auto earliest = passStart + std::chrono::milliseconds(std::min(earliestMs, periodMs));
  std::unique_lock lock(mutex_);
  // A command that reached the player before this pass began has had its effect seen by it.
  changed_.wait_until(lock, earliest, [this] { return stopped_; });
  changed_.wait_until(lock, regular, [this] { return stopped_ || nudged_; });
  nudged_ = false;
}

void PassTimer::forgetNudges() {
  std::lock_guard lock(mutex_);
  nudged_ = false;
}

PollLoop::PollLoop(CommandHub& hub, StateAudience& audience, const BrelvoxOptions& options)
    : hub_(hub), audience_(audience), options_(options), timer_(std::make_shared<PassTimer>()) {
  // Captures the timer, not this, so the hook stays valid after the loop is gone.
  hub_.setAfterCommand([timer = timer_] { timer->nudge(); });
}

PollLoop::~PollLoop() {
  timer_->stop();
  if (thread_.joinable()) thread_.join();
}

void PollLoop::start() { thread_ = std::thread([this] { run(); }); }

bool PollLoop::stop(int graceMs) {
  timer_->stop();
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(endMutex_);
    // On false the thread still runs, and the destructor joins it without a limit.
    if (!endChanged_.wait_for(lock, std::chrono::milliseconds(graceMs), [this] { return ended_; })) return false;
  }
  thread_.join();
  return true;
}

void PollLoop::run() {
  auto running = [this] { return hub_.isRunning() && !timer_->stopped(); };
  // Waits in slices of 100 ms so that a stop is noticed while the hub is still busy.
  while (running() && !hub_.waitIdle(100)) {
  }
  while (running()) {
    // Kept when pollOnce throws, so a failed pass is followed by another after the usual period at
    // the latest.
    int64_t wait = options_.pollIntervalMs;
    const auto passStart = std::chrono::steady_clock::now();
    timer_->forgetNudges();
    try {
      wait = pollOnce();
    } catch (const std::exception& e) {
      log::failure("poll loop", e);
    }
    timer_->waitAfterPass(passStart, wait, kEarlyPassSpacingMs);
  }
  hub_.view().showShuttingDown();
  std::lock_guard lock(endMutex_);
  ended_ = true;
  endChanged_.notify_all();
}

// Answers true at most once per change of backend: hadRecord_ turns true on the first call
// whatever the record holds. An error dated after passStart came from this pass's own fetch, so it
// is a real failure and is shown.
bool PollLoop::isStartingRecord(const PlayerPtr& player, const Json& state, int64_t passStart) {
  if (lastPlayer_.lock() != player) {
    lastPlayer_ = player;
    hadRecord_ = false;
  }
  const bool first = !std::exchange(hadRecord_, true);
  return first && record::isError(state) && json::getInt(state, "lastStateFetch", 0) <= passStart;
}

int64_t PollLoop::pollOnce() {
  PlayerState previous = hub_.getPlayerState();
  // A missing or failed state before this pass switches assertion off for it, so the player's play
  // state is adopted rather than overridden.
  const bool skip = !previous || record::isError(*previous);
  if (skip) log::err("Ignoring Assert Player state is null");

  PlayerPtr player = hub_.currentPlayer();
  if (!player) throw std::runtime_error("no player selected");
  const bool fadedBefore = hub_.isFaded() && hub_.fadeDirection() == 0;
  const int64_t passStart = options_.clock();
  PlayerState fetched = player->getPlayerState();
  if (!fetched) return options_.pollIntervalMs;
  // A backend starts with an error record of its own making, before it has asked its player; no
  // remote should be told of a failure that did not happen, so the first record shown is a fetched one.
  if (isStartingRecord(player, *fetched, passStart)) {
    const int64_t age = passStart - json::getInt(*fetched, "lastStateFetch", 0);
    // Measured from passStart: with a poll interval of 1000, a record aged 200 ms gives a wait of
    // 301 ms, and one aged 500 ms or more gives 1 ms.
    return std::clamp<int64_t>(501 - age, 1, options_.pollIntervalMs);
  }
  Json state = *fetched;
  const bool playing = json::getInt(state, "playerState", 0) >= 1;
  const std::string track = json::getString(state, "artist") + "\n" + json::getString(state, "title");

  // An error record has no cover: a player that failed to answer is not asked again for one. A cover
  // late for a new song leaves the placeholder, never the song before's cover.
  Artwork art = track == artworkTrack_ ? currentArtwork_ : nullptr;
  // fetch has two empty outcomes: nullopt (late) keeps the choice made above, while a present but
  // null cover means that the player gave none or failed, and replaces it.
  if (record::isError(state))
    art = nullptr;
  else if (auto fetched = covers_.fetch(player, options_.coverWaitMs))
    art = std::move(*fetched);
  artworkTrack_ = track;
  if (art != currentArtwork_) {
    currentArtwork_ = art;
    hub_.view().showArtwork(art);
    // The cover before took a large block or several; what the allocator keeps of it goes back.
    malloc_trim(0);
  }

  const int64_t duration = json::getInt(state, "duration", 0);
  const int64_t position = json::getInt(state, "position", 0);
  const std::string timeProgress = getDurationBreakdown(position) + " / " + getDurationBreakdown(duration);
  state["timeProgress"] = timeProgress;
  state["fadeDirection"] = hub_.fadeDirection();
  state["player"] = hub_.settings().getString("player", "");
  state["host"] = hub_.hostname();
  if (auto stamp = audience_.artworkStamp(art)) state["artworkStamp"] = *stamp;
  // From here the message is const and shared by the hub and the audience, so every key has to be
  // added above.
  auto message = std::make_shared<const Json>(std::move(state));
  hub_.setLastState(message);

  const bool assertThisPass = hub_.settings().getBool("assertControl", false) && !skip;
  if (playing != hub_.isPlaying()) {
    applyPlayState(playing, assertThisPass);
    // Under assertion applyPlayState may refuse the change, so the hub's flag is asked again;
    // playbackStarted runs only when a start was adopted.
    if (playing && hub_.isPlaying() && fadedBefore) hub_.playbackStarted();
  }

  audience_.publishState(message);

  applyVolume(json::getInt(*message, "volume", 0), assertThisPass);

  PassView pass;
  pass.trackText = track + "\n" + timeProgress;
  pass.duration = duration;
  pass.position = position;
  pass.shuffle = json::getBool(*message, "shuffle", false);
  pass.repeat = json::getBool(*message, "repeat", false);
  pass.status = remoteStatusText(audience_.webSocketCount(), audience_.relayConnectionCount(),
                                 audience_.enabledControllerNames());
  hub_.view().showPass(pass);
  return options_.pollIntervalMs;
}

// Adopts the player's state or sends the command that undoes it. With assertion off, each change
// also becomes the asserted state, so switching assertion on later holds the last one seen. If the
// asserted state is playing and the player reports a pause, play is sent instead of recording the
// pause.
void PollLoop::applyPlayState(bool playing, bool assertThisPass) {
  if (!assertThisPass || hub_.assertedPlaybackState() == playing) {
    hub_.setPlaying(playing);
    if (!assertThisPass) hub_.setAssertedPlaybackState(playing);
    hub_.view().showPlayback(playing);
  } else if (hub_.assertedPlaybackState()) {
    hub_.play();
    log::err("Asserting control: play");
  } else {
    hub_.pause();
    log::err("Asserting control: pause");
  }
}

void PollLoop::applyVolume(int64_t volume, bool assertThisPass) {
  // The fade level follows the volume only outside a fade; moving it while the hub is faded or
  // fading would overwrite the fade's own level.
  const bool fadeIdle = !hub_.isFaded() && hub_.fadeDirection() == 0;
  if (assertThisPass) {
    const int s = hub_.volumeSliderValue();
    // A slider at 40 with the player at 55 sends 40; while a fade runs, nothing is sent.
    if (s != volume && hub_.fadeDirection() == 0) {
      hub_.sendVolume(s);
      log::err("Asserting volume: " + std::to_string(s) + " (" + std::to_string(volume) + ")");
    }
    if (fadeIdle) hub_.moveFadeLevel(s);
    return;
  }
  if (hub_.volumeHeld()) return;
  // Clamped while still 64 bits wide, so an oversized value gives 100 rather than a wrapped int.
  const int v = static_cast<int>(std::clamp<int64_t>(volume, 0, 100));
  hub_.notePlayerVolume(v);
  hub_.moveVolumeSlider(v);
  if (fadeIdle) hub_.moveFadeLevel(v);
}

}  // namespace brelvox
