#pragma once
// The poll loop: once a second the player's state becomes the state message, every remote gets it and
// the hub's client shows it. It runs on a thread of its own, which alone may wait on the player's state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/BrelvoxOptions.h"
#include "app/CommandHub.h"
#include "app/CoverFetch.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

// Where the state message goes, and what the status line counts.
class StateAudience {
 public:
  virtual ~StateAudience() = default;
  virtual void publishState(const PlayerState& message) = 0;
  virtual int webSocketCount() const = 0;
  virtual int relayConnectionCount() const = 0;
  virtual std::vector<std::string> enabledControllerNames() const = 0;
  // A number that changes with every cover handed out, so that remotes fetch the cover again; none
  // while nothing serves the cover.
  virtual std::optional<int64_t> artworkStamp(const Artwork&) { return std::nullopt; }
};

// When the next pass begins: a period after the last one, or sooner once a command has reached the
// player, but never sooner than a spacing after the last pass began. Shared with the hub's worker,
// which may nudge it while the loop goes away.
class PassTimer {
 public:
  void nudge();
  void stop();
  bool stopped() const;
  void forgetNudges();
  void waitAfterPass(std::chrono::steady_clock::time_point passStart, int64_t periodMs, int64_t earliestMs);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool nudged_ = false;
  bool stopped_ = false;
};

class PollLoop {
 public:
  PollLoop(CommandHub& hub, StateAudience& audience, const BrelvoxOptions& options);
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // One pass. Returns how long to wait before the next one.
  int64_t pollOnce();
  // Starts the thread; it makes its first pass once the commands handed to the hub before have run
  // (the first player selection among them).
  void start();
  // Asks the thread to end and waits up to graceMs for it; returns whether it has ended (joined then).
  bool stop(int graceMs);

  // "mm:ss", or "h:mm:ss" from an hour on.
  static std::string getDurationBreakdown(int64_t seconds);
  static std::string remoteStatusText(int webSockets, int relayConnections, const std::vector<std::string>& controllers);

 private:
  void run();
  bool isStartingRecord(const PlayerPtr& player, const Json& state, int64_t passStart);
  void applyPlayState(bool playing, bool assertThisPass);
  void applyVolume(int64_t volume, bool assertThisPass);

  CommandHub& hub_;
  StateAudience& audience_;
  const BrelvoxOptions options_;
  static constexpr int64_t kEarlyPassSpacingMs = 100;
  std::shared_ptr<PassTimer> timer_;
  CoverFetch covers_;
  Artwork currentArtwork_;
  // The track (artist and title) of the pass that chose currentArtwork_.
  std::string artworkTrack_;
  // The backend of the last pass, to know a backend's first record.
  std::weak_ptr<MusicPlayerRemote> lastPlayer_;
  bool hadRecord_ = false;

  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace brelvox
