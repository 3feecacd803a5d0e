#pragma once
// What a controller's event means for playback, and how its value is written in the event line.

#include <optional>
#include <string>

namespace brelvox {

enum class GamepadCommand { none, play, pause, next, previous };

struct GamepadEffect {
  GamepadCommand command = GamepadCommand::none;
  // The volume ramp's new direction (-1 down, 0 stop, 1 up), when the event sets one.
  std::optional<int> volumeDirection;

  bool operator==(const GamepadEffect&) const = default;
};

// component is the lower-cased component name; names are compared exactly.
GamepadEffect gamepadEffect(const std::string& component, float value);

// The shortest decimal text that reads back as the same single-precision number, always with a
// fraction ("1.0", "0.25", "-0.5"), and in E notation below 0.001 or from 10^7 on ("3.051851E-5").
std::string formatGamepadValue(float value);

}  // namespace brelvox
