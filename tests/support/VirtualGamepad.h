#pragma once
// SDL virtual joysticks for controller tests. Every SDL call goes through the program's one SDL lock.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

struct _SDL_Joystick;

namespace brelvox::test {

// Points SDL away from real hardware and displays before it starts: call before the first SDL use.
void isolateSdl();

class VirtualGamepad {
 public:
  // A pad SDL maps as a game controller, with every SDL_GameControllerButton and axis; its triggers
  // start at rest.
  static std::unique_ptr<VirtualGamepad> gameController(const std::string& name);
  // A plain joystick without a mapping (unless a vendor and product that a mapping names are given).
  static std::unique_ptr<VirtualGamepad> joystick(const std::string& name, int axes, int buttons, int hats,
                                                  uint16_t vendor = 0, uint16_t product = 0);
  ~VirtualGamepad();

  // Buttons and axes by SDL_GameControllerButton / SDL_GameControllerAxis for a game controller, by
  // index for a plain joystick. Changes show at the next poll of any controller.
  void setButton(int button, bool pressed);
  void setAxis(int axis, int16_t value);
  // A game controller's trigger, 0 (rest) to 32767 (fully pressed).
  void setTrigger(int axis, int value);
  void setHat(int hat, uint8_t value);
  // Unplugs it (also done on destruction).
  void detach();

  const std::string& name() const { return name_; }
  // SDL's GUID text of the device.
  std::string guid() const;

 private:
  VirtualGamepad(std::string name, int deviceIndex);

  std::string name_;
  _SDL_Joystick* joystick_ = nullptr;
};

// A fixture that isolates SDL before each test.
class VirtualGamepadTest : public ::testing::Test {
 protected:
  void SetUp() override { isolateSdl(); }
};

}  // namespace brelvox::test
