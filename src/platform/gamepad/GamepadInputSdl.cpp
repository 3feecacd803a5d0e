#include "platform/gamepad/GamepadInputSdl.h"

#include <filesystem>
#include <string>

#include <SDL.h>

#include "platform/Log.h"
#include "platform/gamepad/GamepadMappingsFile.h"
#include "platform/system/Runtime.h"

namespace brelvox::gamepad_sdl {

namespace {

// Never destroyed: handles may be released by static destructors after this file's statics are gone.
std::mutex& sdlMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void loadNativeMappings() {
  std::string folder = runtime::nativesFolder();
  if (folder.empty()) return;
  std::filesystem::path file = std::filesystem::path(folder) / "gamecontrollerdb.txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return;
  const std::string mappings = gamepad_mappings::readCapped(file.string());
  if (mappings.empty()) return;
  SDL_RWops* stream = SDL_RWFromConstMem(mappings.data(), static_cast<int>(mappings.size()));
  if (!stream || SDL_GameControllerAddMappingsFromRW(stream, 1) < 0)
    log::failure("Gamepad mappings " + file.string(), SDL_GetError());
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(sdlMutex()); }

bool ensureInitialisedLocked() {
  static int outcome = 0;  // 0 not tried, 1 ready, -1 unavailable
  if (outcome != 0) return outcome > 0;
  // The program handles SIGINT and SIGTERM itself; SDL's events subsystem would take them over.
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  // The window is Qt's, not SDL's, so SDL never sees it focused: without this it may drop input.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  // Joysticks and game controllers only: no video or audio subsystem, so no display is needed.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    log::failure("Gamepad input unavailable", SDL_GetError());
    outcome = -1;
    return false;
  }
  SDL_JoystickEventState(SDL_ENABLE);
  SDL_GameControllerEventState(SDL_ENABLE);
  loadNativeMappings();
  outcome = 1;
  return true;
}

bool withSdl(const std::function<void()>& work) {
  auto held = lock();
  if (!ensureInitialisedLocked()) return false;
  work();
  return true;
}

}  // namespace brelvox::gamepad_sdl
