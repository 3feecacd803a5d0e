// The poll loop: once a second the player's state becomes the state message, every remote gets it and
// the window shows it.
#include <cstdio>

#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTextEdit>

#include "api/PlayerStateRecord.h"
#include "app/Brelvox.h"
#include "platform/Log.h"
#include "platform/images/Images.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {

// For example, 245 seconds give "04:05", and a negative time reads as "00:00".
std::string Brelvox::getDurationBreakdown(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t minutes = (seconds % 3600) / 60;
  const int64_t rest = seconds % 60;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(rest));
  return text;
}

// Two websockets, one relay connection and a controller "Pad" give " +2 WebSockets +1 vantrel
// +Pad". With nothing connected the text is empty, which showPass turns into its own notice.
std::string Brelvox::remoteStatusText(int webSockets, int relayConnections,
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

// A failed pass is logged and the next one is tried after the usual interval. The sleep follows
// the pass, so a slow player lengthens the time between passes.
void Brelvox::run() {
  while (keepRunning_) {
    try {
      pollOnce();
    } catch (const std::exception& e) {
      log::failure("poll loop", e);
    }
    stopPolling_.sleepFor(options_.pollIntervalMs);
  }
  postQueued(this, [this] { trackLabel_->setPlainText("Please Wait\nShutting Down"); });
}

void Brelvox::pollOnce() {
  PlayerState previous = playerState_.get();
  // Without a usable earlier state there is nothing to hold the player to, so this pass takes over
  // what the player reports even when control is asserted.
  const bool skip = !previous || record::isError(*previous);
  if (skip) log::err("Ignoring Assert Player state is null");

  PlayerPtr player = requirePlayer();
  PlayerState fetched = player->getPlayerState();
  // Ends the pass before anything is changed: the last message, the window and the remotes keep
  // what they had.
  if (!fetched) return;
  Json state = *fetched;
  const bool playing = json::getInt(state, "playerState", 0) >= 1;
  const std::string track = json::getString(state, "artist") + "\n" + json::getString(state, "title");

  Artwork art = player->getArtwork();
  if (art != currentArtwork_) {
    currentArtwork_ = art;
    // The window's widgets are changed on its own thread, after this pass may have ended, so the
    // artwork is captured by value.
    postQueued(this, [this, art] {
      if (art)
        albumArtwork_->setPixmap(QPixmap::fromImage(*art));
      else
        resetAlbumArt();
    });
  }

  const int64_t duration = json::getInt(state, "duration", 0);
  const int64_t position = json::getInt(state, "position", 0);
  const std::string timeProgress = getDurationBreakdown(position) + " / " + getDurationBreakdown(duration);
  state["timeProgress"] = timeProgress;
  state["fadeDirection"] = fadeDirection_.load();
  state["player"] = settings_.getString("player", "");
  state["host"] = hostname_;
  auto message = std::make_shared<const Json>(std::move(state));
  playerState_.set(message);

  const bool assertThisPass = settings_.getBool("assertControl", false) && !skip;
  if (playing != isPlaying_) applyPlayState(playing, assertThisPass);

  // Sent before applyVolume, whose call to the player may throw; the remotes then still have this
  // pass's state.
  publishState(message);

  applyVolume(json::getInt(*message, "volume", 0), assertThisPass);

  const int webSockets = webSocketCount();
  showPass(track + "\n" + timeProgress, duration, position, json::getBool(*message, "shuffle", false),
           json::getBool(*message, "repeat", false), remoteStatusText(webSockets, relayConnectionCount(), enabledControllerNames()));
}

// Without assertion the player's state is adopted, also as the asserted one. With it, a player
// found paused while the asserted state is playing is told to play, and the reverse is told to
// pause.
void Brelvox::applyPlayState(bool playing, bool assertThisPass) {
  auto highlight = [this] { postQueued(this, [this] { onPlaybackChange(isPlaying_); }); };
  if (!assertThisPass || assertedPlaybackState_ == playing) {
    isPlaying_ = playing;
    if (!assertThisPass) assertedPlaybackState_ = playing;
    highlight();
  } else if (assertedPlaybackState_) {
    // isPlaying_ is left as it was, so if the player still disagrees at the next pass, the
    // mismatch is seen again and the command repeated.
    TaskRunner::shared().run("assert play", [this] { play(); });
    log::err("Asserting control: play");
  } else {
    TaskRunner::shared().run("assert pause", [this] { pause(); });
    log::err("Asserting control: pause");
  }
}

void Brelvox::applyVolume(int64_t volume, bool assertThisPass) {
  // The fade-level slider follows the volume only outside a fade and while not faded; otherwise it
  // would take on a lowered level and lose the one to return to.
  const bool fadeIdle = !isFaded_ && fadeDirection_ == 0;
  if (assertThisPass) {
    const int s = volumeSliderValue_;
    // Under assertion the slider decides: with the slider at 50 and the player at 30, the player
    // is set back to 50. During a fade the difference is expected and left alone.
    if (s != volume && fadeDirection_ == 0) {
      requirePlayer()->setVolume(s);
      log::err("Asserting volume: " + std::to_string(s) + " (" + std::to_string(volume) + ")");
    }
    if (fadeIdle) postQueued(this, [this, s] { preFadeVolumeSlider_->setValue(s); });
    return;
  }
  // Shortly after a change the player may still report its old level; reading it then would make
  // the slider jump back.
  if (now() <= volumeReadLockoutUntil_) return;
  const int v = static_cast<int>(std::clamp<int64_t>(volume, 0, 100));
  postQueued(this, [this, v, fadeIdle] {
    volumeSlider_->setValue(v);
    if (fadeIdle) preFadeVolumeSlider_->setValue(v);
  });
}

void Brelvox::showPass(const std::string& trackText, int64_t duration, int64_t position, bool shuffle, bool repeat,
                       const std::string& status) {
  postQueued(this, [=, this] {
    trackLabel_->setPlainText(QString::fromStdString(trackText));
    // A maximum of 0 would turn the bar into a busy indicator that animates forever.
    songProgress_->setMaximum(static_cast<int>(std::clamp<int64_t>(duration, 1, INT32_MAX)));
    // The maximum has to be set first, because the bar ignores a value outside its range, such as
    // a position beyond the length of the previous track.
    songProgress_->setValue(static_cast<int>(std::clamp<int64_t>(position, 0, INT32_MAX)));
    shuffleButton_->setChecked(shuffle);
    repeatButton_->setChecked(repeat);
    if (status.empty()) {
      statusLabel_->setText(" No Remote Connected!");
      statusLabel_->setStyleSheet("QLabel { background-color: black; color: rgb(255,255,0); }");
    } else {
      statusLabel_->setText(QString::fromStdString(status));
      statusLabel_->setStyleSheet("QLabel { background-color: black; color: rgb(0,255,0); }");
    }
  });
}

}  // namespace brelvox
