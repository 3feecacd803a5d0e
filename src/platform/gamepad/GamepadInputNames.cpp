/*
 * Turns SDL's button, axis and hat numbers and raw readings into component names and float values.
 * The functions keep no state; the caller stores the held d-pad buttons. These pass through
 * dpadBits, which records each press or release, then dpadHat, which cancels opposites, then
 * hatValue, which gives the number reported.
 */
#include "platform/gamepad/GamepadInputNames.h"

#include <SDL.h>

namespace brelvox::gamepad_names {

std::string joystickButton(int index) { return "Button " + std::to_string(index); }

std::string joystickAxis(int index) {
  static const char* const names[] = {"X Axis", "Y Axis", "Z Axis", "X Rotation", "Y Rotation", "Z Rotation"};
  // Six axes have names, so index 5 gives "Z Rotation" and index 6 gives "Axis 6".
  if (index >= 0 && index < 6) return names[index];
  return "Axis " + std::to_string(index);
}

// The first hat carries no number, so the second is "Hat Switch 1".
std::string joystickHat(int index) { return index == 0 ? "Hat Switch" : "Hat Switch " + std::to_string(index); }

std::string controllerButton(int button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_A: return "A";
    case SDL_CONTROLLER_BUTTON_B: return "B";
    case SDL_CONTROLLER_BUTTON_X: return "X";
    case SDL_CONTROLLER_BUTTON_Y: return "Y";
    case SDL_CONTROLLER_BUTTON_BACK: return "Select";
    case SDL_CONTROLLER_BUTTON_GUIDE: return "Mode";
    case SDL_CONTROLLER_BUTTON_START: return "Start";
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: return "Left Thumb 3";
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return "Right Thumb 3";
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return "Left Thumb";
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return "Right Thumb";
    case SDL_CONTROLLER_BUTTON_MISC1: return "Misc 1";
    case SDL_CONTROLLER_BUTTON_PADDLE1: return "Paddle 1";
    case SDL_CONTROLLER_BUTTON_PADDLE2: return "Paddle 2";
    case SDL_CONTROLLER_BUTTON_PADDLE3: return "Paddle 3";
    case SDL_CONTROLLER_BUTTON_PADDLE4: return "Paddle 4";
    case SDL_CONTROLLER_BUTTON_TOUCHPAD: return "Touchpad";
    // A button without a name here still gets a distinct one from its number.
    default: return joystickButton(button);
  }
}

std::string controllerAxis(int axis) {
  switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX: return "X Axis";
    case SDL_CONTROLLER_AXIS_LEFTY: return "Y Axis";
    case SDL_CONTROLLER_AXIS_RIGHTX: return "X Rotation";
    case SDL_CONTROLLER_AXIS_RIGHTY: return "Y Rotation";
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT: return "z";
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: return "rz";
    default: return joystickAxis(axis);
  }
}

bool isDpadButton(int button) {
  return button == SDL_CONTROLLER_BUTTON_DPAD_UP || button == SDL_CONTROLLER_BUTTON_DPAD_DOWN ||
         button == SDL_CONTROLLER_BUTTON_DPAD_LEFT || button == SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
}

bool isTrigger(int axis) {
  return axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
}

// The two sides need their own divisor: -32768 / 32768 is -1.0 and 32767 / 32767 is 1.0. Dividing
// both by 32768 would stop just short of 1.0.
float axisValue(int16_t raw) { return raw >= 0 ? raw / 32767.0f : raw / 32768.0f; }

// Negative readings count as at rest, so the result never drops below 0.0.
float triggerValue(int16_t raw) { return raw <= 0 ? 0.0f : raw / 32767.0f; }

// Goes clockwise in steps of 0.125. Up-left starts at 0.125 because 0.0 means centred, which is
// also the answer for bits that form no position.
float hatValue(uint8_t hat) {
  switch (hat) {
    case SDL_HAT_LEFTUP: return 0.125f;
    case SDL_HAT_UP: return 0.25f;
    case SDL_HAT_RIGHTUP: return 0.375f;
    case SDL_HAT_RIGHT: return 0.5f;
    case SDL_HAT_RIGHTDOWN: return 0.625f;
    case SDL_HAT_DOWN: return 0.75f;
    case SDL_HAT_LEFTDOWN: return 0.875f;
    case SDL_HAT_LEFT: return 1.0f;
    default: return 0.0f;
  }
}

uint8_t dpadBits(uint8_t held, int button, bool pressed) {
  uint8_t bit = 0;
  switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_UP: bit = SDL_HAT_UP; break;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: bit = SDL_HAT_RIGHT; break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: bit = SDL_HAT_DOWN; break;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: bit = SDL_HAT_LEFT; break;
    default: return held;
  }
  // Each direction has its own bit, so diagonals add up: up (1) held and right (2) pressed gives
  // 3, which is SDL_HAT_RIGHTUP and scales to 0.375.
  return pressed ? (held | bit) : (held & ~bit);
}

uint8_t dpadHat(uint8_t held) {
  uint8_t hat = held;
  // Each pair cancels on its own: up, down and left together leave left. The caller's held bits
  // stay as they are, so releasing one of a pair brings the other back.
  if ((hat & SDL_HAT_UP) && (hat & SDL_HAT_DOWN)) hat &= ~(SDL_HAT_UP | SDL_HAT_DOWN);
  if ((hat & SDL_HAT_LEFT) && (hat & SDL_HAT_RIGHT)) hat &= ~(SDL_HAT_LEFT | SDL_HAT_RIGHT);
  return hat;
}

}  // namespace brelvox::gamepad_names
