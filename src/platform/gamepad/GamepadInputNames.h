#pragma once
// How SDL's buttons, axes and hats are named and scaled for the game-controller input's events
// (the vocabulary is listed in GamepadInput.h).

#include <cstdint>
#include <string>

namespace brelvox::gamepad_names {

inline constexpr const char* dpadHatName = "pov";

std::string joystickButton(int index);
std::string joystickAxis(int index);
std::string joystickHat(int index);
// An SDL_GameControllerButton other than the d-pad, which is reported as the hat dpadHatName.
std::string controllerButton(int button);
std::string controllerAxis(int axis);
bool isDpadButton(int button);
bool isTrigger(int axis);

// A stick axis from SDL's -32768..32767 to -1.0..1.0, both ends exact.
float axisValue(int16_t raw);
// A trigger from SDL's 0..32767 to 0.0..1.0.
float triggerValue(int16_t raw);
// An SDL_HAT_* position as a fraction of a turn from up-left (0.0 when centred).
float hatValue(uint8_t hat);
// Adds or removes one d-pad button to the SDL_HAT_* bits held; opposite directions cancel.
uint8_t dpadBits(uint8_t held, int button, bool pressed);
uint8_t dpadHat(uint8_t held);

}  // namespace brelvox::gamepad_names
