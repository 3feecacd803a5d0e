#pragma once
// The process's one way into SDL. SDL's event queue and joystick updates are not safe to drive from
// several threads, so every SDL call of the program, the game-controller input's and any test
// helper's, is made while this lock is held.

#include <functional>
#include <mutex>

namespace brelvox::gamepad_sdl {

std::unique_lock<std::mutex> lock();

// With the lock held: initialises SDL's joystick and game-controller subsystems on the first call and
// loads the controller mappings of the natives folder. False, now and later, when SDL cannot serve
// controllers on this system.
bool ensureInitialisedLocked();

// Runs work with SDL initialised and the lock held; false (work not run) when SDL is unavailable.
bool withSdl(const std::function<void()>& work);

}  // namespace brelvox::gamepad_sdl
