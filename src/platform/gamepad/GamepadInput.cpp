/*
 * Moves controller input from SDL's single process-wide event queue into a separate queue for each
 * listening handle. A poll opens the device if needed, puts the handle on the listener list, pumps
 * SDL and hands each event to the listeners whose instance id it carries; getNextEvent then takes
 * them out one by one. The lock is not recursive, so the public methods take it once and call the
 * helpers ending in Locked, which expect it to be held.
 */
#include "platform/gamepad/GamepadInput.h"

#include <algorithm>
#include <deque>

#include <QLocale>
#include <QString>
#include <SDL.h>

#include "platform/gamepad/GamepadInputNames.h"
#include "platform/gamepad/GamepadInputSdl.h"
#include "platform/Log.h"

namespace brelvox {

namespace names = gamepad_names;

// Everything here is touched only with the SDL lock held.
struct GamepadHandle::State {
  std::string name;
  SDL_JoystickID instanceId = -1;
  // Picks the one family of SDL events the handle takes. SDL reports a mapped device through both
  // families, so listening to both would queue each press twice.
  bool gameController = false;
  // When this is set it owns the joystick below, so the destructor closes only the controller.
  SDL_GameController* controller = nullptr;
  SDL_Joystick* joystick = nullptr;  // a game controller's own joystick, or the plain joystick
  // Set by the first attempt and never cleared: a device that failed to open is not tried again by
  // later polls of this handle.
  bool openTried = false;
  bool listening = false;
  uint8_t dpad = 0;  // SDL_HAT_* bits of the d-pad buttons held
  std::deque<GamepadEvent> events;
};

namespace {

using State = GamepadHandle::State;

// The handles that listen now; SDL's queue is shared by all devices, so whoever pumps it hands each
// listener its own events. Never destroyed, like the lock that guards it.
std::vector<State*>& listeners() {
  static auto* list = new std::vector<State*>;
  return *list;
}

void push(State& s, std::string component, float value) { s.events.push_back({std::move(component), value}); }

void deliverToController(State& s, const SDL_Event& e) {
  switch (e.type) {
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      if (e.cbutton.which != s.instanceId) return;
      bool pressed = e.type == SDL_CONTROLLERBUTTONDOWN;
      if (!names::isDpadButton(e.cbutton.button)) {
        push(s, names::controllerButton(e.cbutton.button), pressed ? 1.0f : 0.0f);
        return;
      }
      // The hat is sent only when its resulting position changes. With up held (0.25), pressing
      // down cancels both and sends 0.0; releasing down sends 0.25 again. A repeated press of a
      // held button sends nothing.
      uint8_t before = names::dpadHat(s.dpad);
      s.dpad = names::dpadBits(s.dpad, e.cbutton.button, pressed);
      uint8_t after = names::dpadHat(s.dpad);
      if (after != before) push(s, names::dpadHatName, names::hatValue(after));
      return;
    }
    case SDL_CONTROLLERAXISMOTION:
      if (e.caxis.which != s.instanceId) return;
      push(s, names::controllerAxis(e.caxis.axis),
           names::isTrigger(e.caxis.axis) ? names::triggerValue(e.caxis.value) : names::axisValue(e.caxis.value));
      return;
    default:
      return;
  }
}

void deliverToJoystick(State& s, const SDL_Event& e) {
  switch (e.type) {
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
      if (e.jbutton.which != s.instanceId) return;
      push(s, names::joystickButton(e.jbutton.button), e.type == SDL_JOYBUTTONDOWN ? 1.0f : 0.0f);
      return;
    case SDL_JOYAXISMOTION:
      if (e.jaxis.which != s.instanceId) return;
      push(s, names::joystickAxis(e.jaxis.axis), names::axisValue(e.jaxis.value));
      return;
    case SDL_JOYHATMOTION:
      if (e.jhat.which != s.instanceId) return;
      push(s, names::joystickHat(e.jhat.hat), names::hatValue(e.jhat.value));
      return;
    default:
      return;
  }
}

// Lets SDL read every opened device (and notice devices plugged in or out), hands the joystick and
// controller events to the listening handles and drops everything else SDL queued.
void pumpLocked() {
  SDL_JoystickUpdate();
  SDL_Event batch[64];
  int n;
  // Takes up to 64 events at a time until none are left or SDL reports an error. The type range
  // spans the joystick and controller events.
  while ((n = SDL_PeepEvents(batch, 64, SDL_GETEVENT, SDL_JOYAXISMOTION, SDL_CONTROLLERSENSORUPDATE)) > 0) {
    for (int i = 0; i < n; ++i)
      for (State* s : listeners()) {
        if (s->gameController)
          deliverToController(*s, batch[i]);
        else
          deliverToJoystick(*s, batch[i]);
      }
  }
  // Other event types are outside that range and would pile up in the queue, as nothing here reads
  // them.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

bool openLocked(State& s) {
  if (s.openTried) return s.joystick != nullptr;
  s.openTried = true;
  // Device indexes shift as controllers come and go, so the current index is looked up from the
  // instance id, which stays the same while the device is attached.
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) != s.instanceId) continue;
    if (s.gameController) {
      s.controller = SDL_GameControllerOpen(i);
      if (s.controller) s.joystick = SDL_GameControllerGetJoystick(s.controller);
    } else {
      s.joystick = SDL_JoystickOpen(i);
    }
    if (!s.joystick) log::failure("Gamepad " + s.name + " cannot be opened", SDL_GetError());
    return s.joystick != nullptr;
  }
  return false;  // unplugged before anyone polled it
}

void startListeningLocked(State& s) {
  s.listening = true;
  s.events.clear();
  s.dpad = 0;
  // SDL's events tell only of changes, so d-pad buttons already held are read here. Otherwise,
  // with up held from before, pressing right would give 0.5 (right) instead of 0.375 (up-right).
  if (s.controller) {
    for (int b : {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
                  SDL_CONTROLLER_BUTTON_DPAD_RIGHT})
      s.dpad = names::dpadBits(s.dpad, b, SDL_GameControllerGetButton(s.controller, SDL_GameControllerButton(b)));
  }
  listeners().push_back(&s);
}

void stopListeningLocked(State& s) {
  if (s.listening) {
    auto& list = listeners();
    // The list holds raw pointers, so a state must leave it before it is freed.
    list.erase(std::remove(list.begin(), list.end(), &s), list.end());
  }
  s.listening = false;
  s.events.clear();
}

}  // namespace

GamepadHandle::GamepadHandle(std::string name, int32_t instanceId, bool gameController)
    : name_(name), gameController_(gameController), state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->instanceId = instanceId;
  state_->gameController = gameController;
}

GamepadHandle::~GamepadHandle() {
  auto held = gamepad_sdl::lock();
  // Comes before the device is closed and the state is freed, under the same lock, so no other
  // thread's pump can deliver to a dying handle.
  stopListeningLocked(*state_);
  if (state_->controller)
    SDL_GameControllerClose(state_->controller);
  else if (state_->joystick)
    SDL_JoystickClose(state_->joystick);
}

namespace {
bool listenLocked(State& s) {
  if (!gamepad_sdl::ensureInitialisedLocked() || !openLocked(s)) return false;
  // A handle that already listens keeps its queue; starting again would clear events not yet taken
  // and list it twice.
  if (!s.listening) startListeningLocked(s);
  return true;
}
}  // namespace

bool GamepadHandle::startListening() {
  auto held = gamepad_sdl::lock();
  return listenLocked(*state_) && SDL_JoystickGetAttached(state_->joystick) == SDL_TRUE;
}

bool GamepadHandle::poll() {
  auto held = gamepad_sdl::lock();
  // Listening starts before the pump, so what this pump reads already reaches the handle.
  if (!listenLocked(*state_)) return false;
  pumpLocked();
  // Asked after the pump, so an unplugging that SDL noticed there shows in this very call.
  return SDL_JoystickGetAttached(state_->joystick) == SDL_TRUE;
}

bool GamepadHandle::getNextEvent(GamepadEvent& event) {
  auto held = gamepad_sdl::lock();
  // When the queue is empty the caller's event is left unchanged.
  if (state_->events.empty()) return false;
  event = std::move(state_->events.front());
  state_->events.pop_front();
  return true;
}

void GamepadHandle::stopListening() {
  auto held = gamepad_sdl::lock();
  stopListeningLocked(*state_);
}

GamepadEnvironment::GamepadEnvironment() {
  struct Found {
    std::string name;
    SDL_JoystickID id;
    bool mapped;
  };
  std::vector<Found> found;
  {
    auto held = gamepad_sdl::lock();
    supported_ = gamepad_sdl::ensureInitialisedLocked();
    if (!supported_) return;
    // Lets SDL notice devices plugged in or out before they are counted. Listening handles still
    // get the events read here.
    pumpLocked();
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
      // A negative id means the index no longer names a device.
      if (id < 0) continue;
      bool mapped = SDL_IsGameController(i) == SDL_TRUE;
      const char* name = mapped ? SDL_GameControllerNameForIndex(i) : SDL_JoystickNameForIndex(i);
      // SDL gives null for a nameless device, which a std::string cannot be built from.
      found.push_back({name ? name : "", id, mapped});
    }
  }
  // Handles take the lock when they go, so they are made once it is released.
  for (auto& f : found) controllers_.push_back(GamepadHandlePtr(new GamepadHandle(std::move(f.name), f.id, f.mapped)));
}

std::shared_ptr<GamepadEnvironment> GamepadEnvironment::defaultEnvironment() {
  static auto environment = std::make_shared<GamepadEnvironment>();
  return environment;
}

std::string gamepadLowerCase(const std::string& name) {
  return QLocale().toLower(QString::fromStdString(name)).toStdString();
}

}  // namespace brelvox
