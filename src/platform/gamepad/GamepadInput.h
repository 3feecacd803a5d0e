#pragma once
// Game-controller input over SDL2: an environment lists the controllers attached when it is created,
// and each controller's handle is polled and hands out its queued events by component name and value.
//
// Threads: every SDL call of the program is made under one process-wide lock (GamepadInputSdl.h), so
// any number of threads may poll their handles at once, and a handle may even be shared between
// threads. SDL is initialised once per process, for joysticks and game controllers only, on the
// first thread that needs it, and stays initialised until the process ends.
//
// Component names. A controller SDL knows a mapping for (its own database, SDL_GAMECONTROLLERCONFIG,
// or gamecontrollerdb.txt in the natives folder) reports:
//   buttons "A" "B" "X" "Y" "Select" "Mode" "Start", the shoulder buttons "Left Thumb" and
//   "Right Thumb", the stick clicks "Left Thumb 3" and "Right Thumb 3", "Misc 1", "Paddle 1".."Paddle 4",
//   "Touchpad" (1.0 pressed, 0.0 released); the sticks "X Axis" "Y Axis" (left) and "X Rotation"
//   "Y Rotation" (right), -1.0 to 1.0; the triggers "z" (left) and "rz" (right), 0.0 at rest to 1.0;
//   the d-pad as one hat "pov".
// Any other joystick reports "Button 0", "Button 1", ...; axes "X Axis" "Y Axis" "Z Axis"
// "X Rotation" "Y Rotation" "Z Rotation", then "Axis 6", ...; hats "Hat Switch", then "Hat Switch 1", ...
// Hat values: 0.0 centre, 0.125 up-left, 0.25 up, 0.375 up-right, 0.5 right, 0.625 down-right,
// 0.75 down, 0.875 down-left, 1.0 left. Axis values reach exactly -1.0 and 1.0 at the ends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelvox {

struct GamepadEvent {
  std::string component;
  float value = 0;
};

class GamepadEnvironment;

// One controller. Its device is opened when it first listens and closed when the handle is destroyed.
// Events are queued only while the handle listens: from startListening or its first poll until
// stopListening, so a controller nobody polls collects nothing, and a poller that starts again never
// sees old presses.
class GamepadHandle {
 public:
  ~GamepadHandle();
  GamepadHandle(const GamepadHandle&) = delete;
  GamepadHandle& operator=(const GamepadHandle&) = delete;

  // The name as the device or its mapping gives it (not lower-cased).
  const std::string& getName() const { return name_; }
  bool isGameController() const { return gameController_; }

  // Opens the device when needed and starts queueing its events; false when it is gone.
  bool startListening();
  // Reads what every listening controller reported since the last poll into their queues. False when
  // this controller is gone (unplugged, or it cannot be opened); its queue may still hold the last
  // events, such as the release of what was held when it went.
  bool poll();
  // Takes the oldest queued event into event; false when the queue is empty.
  bool getNextEvent(GamepadEvent& event);
  // Ends listening and empties the queue; the next start or poll listens afresh.
  void stopListening();

  struct State;

 private:
  friend class GamepadEnvironment;
  GamepadHandle(std::string name, int32_t instanceId, bool gameController);

  const std::string name_;
  const bool gameController_;
  std::unique_ptr<State> state_;
};

using GamepadHandlePtr = std::shared_ptr<GamepadHandle>;

// The controllers attached when the environment was created, in SDL's order. A new environment sees
// the controllers attached at that moment; an existing one keeps its list.
class GamepadEnvironment {
 public:
  GamepadEnvironment();
  // One environment for the whole process, created at the first call.
  static std::shared_ptr<GamepadEnvironment> defaultEnvironment();

  // False when SDL cannot serve controllers here; the list is then empty.
  bool isSupported() const { return supported_; }
  const std::vector<GamepadHandlePtr>& getControllers() const { return controllers_; }

 private:
  bool supported_ = false;
  std::vector<GamepadHandlePtr> controllers_;
};

// A controller's or component's name in lower case, by the default locale's rules; the scan's map
// keys and the controller's menu text are made with it.
std::string gamepadLowerCase(const std::string& name);

}  // namespace brelvox
