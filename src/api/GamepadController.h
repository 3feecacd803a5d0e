#pragma once
// One game controller found by the scan: its check item in the "Gamepads" menu and, while the item is
// checked, a polling thread that turns its buttons, triggers, axes and hat into the hub's transport
// commands and volume ramps.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/GamepadControllerMapping.h"
#include "api/MusicPlayerRemote.h"
#include "platform/Clock.h"
#include "platform/gamepad/GamepadInput.h"

class QAction;

namespace brelvox {

class Settings;

class GamepadController {
 public:
  // hub receives play, pause, next, previous and setVolume; settings holds the gates
  // "remoteTransportControl" and "remoteVolumeControl"; volumeSlider reads the window's volume slider
  // from the polling thread. All three must outlive the controller. Built on the GUI thread, which
  // owns the check item; nothing starts until the item is checked.
  GamepadController(GamepadHandlePtr controller, MusicPlayerRemote& hub, Settings& settings,
                    std::function<int()> volumeSlider, Clock clock = systemClock());
  // On the GUI thread: ends polling and waits for the thread (it may be inside a hub call).
  ~GamepadController();

  GamepadController(const GamepadController&) = delete;
  GamepadController& operator=(const GamepadController&) = delete;

  // The unchecked check item, texted with the lower-case name; owned by this controller (a menu
  // that shows it does not own it). Toggling it runs actionPerformed.
  QAction* menuItem() const { return menuItem_.get(); }
  // Polling is wanted; safe to read from any thread.
  bool enabled() const { return enabled_; }
  const std::string& getControllerName() const { return name_; }

  // On the GUI thread: enabled becomes checked; checking starts a polling thread unless one still runs
  // (which then goes on polling).
  void actionPerformed(bool checked);
  // Whether a polling thread is running.
  bool isPolling() const;

 private:
  void run();
  void pass();
  // Sleeps one pass period; false when polling was switched off meanwhile.
  bool sleepPass();
  void apply(const GamepadEffect& effect, bool transportGate);

  GamepadHandlePtr controller_;
  MusicPlayerRemote& hub_;
  Settings& settings_;
  std::function<int()> volumeSlider_;
  Clock clock_;
  const std::string name_;
  std::unique_ptr<QAction> menuItem_;

  // Guards enabled_'s changes against the polling thread's decision to end, so a check never finds a
  // thread that is already ending.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> enabled_{false};
  bool pollingThreadRunning_ = false;
  std::thread pollingThread_;

  // The polling thread's alone.
  int64_t nextVolumeStepAt_ = 0;
  int volumeDirection_ = 0;
};

}  // namespace brelvox
