#pragma once
// The command hub: every transport and volume command passes its rules (fades, the skip lock, the
// asserted playback state, the volume hold) before the player is told, and every call that reaches the
// player is made on the hub's one worker, in order. It also keeps the last state message and the
// volume slider's model; the window only shows them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/BrelvoxOptions.h"
#include "app/HubView.h"
#include "app/PlayerWorker.h"
#include "platform/json/Settings.h"
#include "platform/threads/Shared.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

class CommandHub : public Application {
 public:
  CommandHub(Settings& settings, const BrelvoxOptions& options, std::string hostname);
  ~CommandHub() override;

  // The current player, as the whole program reaches it.
  static PlayerPtr musicPlayerRemote();
  static void setMusicPlayerRemote(PlayerPtr player);

  // The one who shows what the hub does; it must outlive the hub's use of it (set it before commands).
  void setView(HubView* view) { view_ = view ? view : &noView_; }
  HubView& view() const { return *view_; }

  // Application. The commands return at once; the worker carries them out.
  void configure(QWidget* parent) override;
  void enqueue(const TrackPtr& track) override;
  // Hands the tracks to the player in one call, in their order. False when the hub refused it
  // because too much waits for the player already; then none of them is enqueued.
  bool enqueueSelection(std::vector<TrackPtr> tracks);
  Artwork getArtwork() override;
  PlayerState getPlayerState() override { return playerState_.get(); }
  void next() override;
  void pause() override;
  void play() override;
  void previous() override;
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override;
  void setShuffle(bool on) override;
  void setVolume(int volume) override;
  void selectPlayer(const std::string& name) override;
  std::string hostname() const override { return hostname_; }

  // PlayerHost
  Settings& settings() override { return settings_; }
  PlayerPtr currentPlayer() const override { return musicPlayerRemote(); }
  bool isRunning() const override { return keepRunning_; }
  void browseTo(const std::string& url) override { view().browseTo(url); }
  void playerStateArrived() override;

  // The volume slider moved (by the user, or by a command): the hold is renewed and a new level is
  // sent to the player. The fade-level slider moved.
  void stateChanged(int value);
  void setFadeLevel(int value) { preFadeSliderValue_ = value; }
  // Moves the fade-level slider.
  void moveFadeLevel(int value);
  // Moves the volume slider as if the user had: an unchanged value changes nothing.
  void moveVolumeSlider(int value);

  // What the poll loop reads and sets.
  void setLastState(PlayerState message) { playerState_.set(std::move(message)); }
  bool volumeHeld() const { return options_.clock() <= volumeReadLockoutUntil_; }
  void setPlaying(bool playing) { isPlaying_ = playing; }
  void setAssertedPlaybackState(bool playing) { assertedPlaybackState_ = playing; }
  // The player was seen playing: when the fade had left it at its lowest, the volume comes back.
  void playbackStarted();
  // Hands a call for the player to the worker; false when it was refused (too many of its kind wait).
  bool toPlayer(std::string context, std::function<void(MusicPlayerRemote&)> call);
  // Tells the player a volume; only the latest waiting volume reaches it.
  void sendVolume(int value);
  // The poll loop saw the player at this volume.
  void notePlayerVolume(int value);
  // Called on the worker each time a command has been put to the player (not for fade steps).
  void setAfterCommand(std::function<void()> after);

  int volumeSliderValue() const { return volumeSliderValue_; }
  int preFadeSliderValue() const { return preFadeSliderValue_; }
  int fadeDirection() const { return fadeDirection_; }
  bool isFaded() const { return isFaded_; }
  bool isPlaying() const { return isPlaying_; }
  bool assertedPlaybackState() const { return assertedPlaybackState_; }

  // Waits until every command handed over so far has reached the player (tests, start-up).
  bool waitIdle(int timeoutMs) { return worker_.waitIdle(timeoutMs); }
  // The first step of the end: a player that a fade holds turned down gets its volume back (waited
  // for a short while), then no command reaches a player any more, fades stop, and the current
  // player's exchange is cut short.
  void beginShutdown();
  // The last step: the worker ends. Returns whether it ended within graceMs.
  bool finishShutdown(int graceMs);

 private:
  void post(std::string context, std::function<void()> command);
  void doPlay();
  void doPause();
  void doSkips(bool forward, int times);
  void doSetVolume(int volume);
  void doSelectPlayer(const std::string& name);
  // Fades (CommandHubFades.cpp). A fade-out holds its player's volume down from its start until the
  // fade-in after it ends; each hold has a number of its own, and a fade's thread and waiting steps
  // stop once their hold is no longer the current one.
  // Marks a fade in that direction as begun; false when one runs already.
  bool beginFade(int direction);
  void startFadeOut();
  void runFadeIn();
  void fadeOut(const PlayerPtr& player, int level, uint64_t hold);
  void fadeIn(const PlayerPtr& player, uint64_t hold);
  void fadeStep(const PlayerPtr& player, int volume, uint64_t hold);
  bool fadeGoesOn(uint64_t hold) const { return keepRunning_ && fadeHold_ == hold; }
  void bringVolumeBack();
  // Gives the held player the volume it had before the fade-out (the fade level) and ends the fade;
  // on the worker. Returns the level given back, or -1 when no fade held a player.
  int releaseFadeHold();
  void showVolumeQuietly(int value);
  void commandReachedPlayer();
  void renewVolumeHold() { volumeReadLockoutUntil_ = options_.clock() + options_.volumeHoldMs; }
  PlayerPtr requirePlayer() const;

  Settings& settings_;
  const BrelvoxOptions options_;
  const std::string hostname_;
  HubView noView_;
  std::atomic<HubView*> view_{&noView_};

  std::atomic<bool> keepRunning_{true};
  Shared<PlayerPtr> interrupted_;
  StopSignal stop_;
  Shared<PlayerState> playerState_;
  std::atomic<bool> isPlaying_{false};
  std::atomic<bool> assertedPlaybackState_{false};
  std::atomic<int> fadeDirection_{0};
  std::atomic<bool> isFaded_{false};
  // Taken for each change of the fade state as a whole; the atomics are read without it.
  std::mutex fadeMutex_;
  std::atomic<uint64_t> fadeHold_{0};
  Shared<PlayerPtr> fadeHeldPlayer_;
  // Whether the held player has been told the pause its fade-out ends in.
  std::atomic<bool> fadeOutPaused_{false};
  std::atomic<int64_t> volumeReadLockoutUntil_{0};
  std::atomic<int> volumeSliderValue_{0};
  std::atomic<int> preFadeSliderValue_{0};
  Shared<std::function<void()>> afterCommand_;
  // The volume the player was last told or seen at; -1: not known.
  std::atomic<int> lastSentVolume_{-1};
  // A burst of skips past this many is a flood; its further skips are dropped.
  static constexpr int kMaxSkipsInABurst = 64;
  static constexpr size_t kMaxWaitingOfAKind = 64;
  // How long the end waits for a held player to get its volume back.
  static constexpr int kVolumeBackMs = 1000;
  // Declared last: its thread runs commands that use everything above, so it ends first.
  PlayerWorker worker_;
};

}  // namespace brelvox
