/*
 * Builds fake controllers out of SDL's virtual joysticks, so tests can press buttons and move axes
 * without hardware. A factory attaches a device, opens it by the index SDL returned and runs one
 * update; after that the setters, guid and detach work through the opened handle. The environment
 * has to be prepared before SDL starts, because SDL picks its drivers when it initialises.
 */
#include "support/VirtualGamepad.h"

#include <cstdlib>
#include <stdexcept>

#include <SDL.h>

#include "platform/gamepad/GamepadInputSdl.h"

namespace brelvox::test {

namespace {

// Throws when withSdl reports failure, so a test stops there rather than going on without
// joysticks.
void sdl(const std::function<void()>& work) {
  if (!gamepad_sdl::withSdl(work)) throw std::runtime_error("SDL joysticks are unavailable");
}

}  // namespace

void isolateSdl() {
  // No display, no sound device, no hidraw devices; the kernel's joystick nodes are only ever listed,
  // never opened, because tests poll their virtual pads alone.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
  // Mappings set in the developer's own environment could change how SDL maps the test pads.
  unsetenv("SDL_GAMECONTROLLERCONFIG");
  unsetenv("SDL_GAMECONTROLLERCONFIG_FILE");
}

VirtualGamepad::VirtualGamepad(std::string name, int deviceIndex) : name_(std::move(name)) {
  sdl([&] {
    joystick_ = SDL_JoystickOpen(deviceIndex);
    if (!joystick_) throw std::runtime_error(std::string("virtual joystick: ") + SDL_GetError());
  });
}

std::unique_ptr<VirtualGamepad> VirtualGamepad::gameController(const std::string& name) {
  int index = -1;
  sdl([&] {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    // One bit per control: with six axes the axis mask below is (1 << 6) - 1 = 0x3f.
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = name.c_str();
    index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) throw std::runtime_error(std::string("attach: ") + SDL_GetError());
  });
  std::unique_ptr<VirtualGamepad> pad(new VirtualGamepad(name, index));
  // SDL takes an axis's first reading as its rest position.
  pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
  pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
  sdl([] { SDL_JoystickUpdate(); });
  return pad;
}

std::unique_ptr<VirtualGamepad> VirtualGamepad::joystick(const std::string& name, int axes, int buttons, int hats,
                                                         uint16_t vendor, uint16_t product) {
  int index = -1;
  sdl([&] {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    // Not the game controller type, for which SDL would supply a mapping by itself.
    desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
    desc.naxes = static_cast<Uint16>(axes);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.nhats = static_cast<Uint16>(hats);
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name.c_str();
    index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) throw std::runtime_error(std::string("attach: ") + SDL_GetError());
  });
  std::unique_ptr<VirtualGamepad> pad(new VirtualGamepad(name, index));
  sdl([] { SDL_JoystickUpdate(); });
  return pad;
}

VirtualGamepad::~VirtualGamepad() { detach(); }

void VirtualGamepad::setButton(int button, bool pressed) {
  sdl([&] { SDL_JoystickSetVirtualButton(joystick_, button, pressed ? 1 : 0); });
}

void VirtualGamepad::setAxis(int axis, int16_t value) {
  sdl([&] { SDL_JoystickSetVirtualAxis(joystick_, axis, value); });
}

// Half pressed, 16384, becomes 32768 - 32768 = 0, the middle of the raw axis.
void VirtualGamepad::setTrigger(int axis, int value) {
  // SDL spreads a trigger over the whole axis range: -32768 is rest, 32767 fully pressed.
  long raw = static_cast<long>(value) * 65535 / 32767 - 32768;
  setAxis(axis, static_cast<int16_t>(raw));
}

void VirtualGamepad::setHat(int hat, uint8_t value) {
  sdl([&] { SDL_JoystickSetVirtualHat(joystick_, hat, value); });
}

// Calls withSdl directly because the destructor runs this and must not throw. The handle is
// cleared at the end, so a second call returns at once.
void VirtualGamepad::detach() {
  if (!joystick_) return;
  gamepad_sdl::withSdl([&] {
    SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
    // Detaching takes a device index, which may have shifted since the pad was attached. The
    // instance id does not change, so it is used to find the current index.
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) {
        SDL_JoystickDetachVirtual(i);
        break;
      }
    SDL_JoystickClose(joystick_);
  });
  joystick_ = nullptr;
}

std::string VirtualGamepad::guid() const {
  char text[64] = {};
  sdl([&] { SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick_), text, sizeof text); });
  return text;
}

}  // namespace brelvox::test
