// The game-controller scan: one controller object and one check item per attached game controller.
#include <set>

#include <QMenu>

#include "api/GamepadController.h"
#include "app/BrelvoxServices.h"
#include "platform/gamepad/GamepadInput.h"
#include "platform/Log.h"

namespace brelvox {

// Each attached pad's name goes into seen, new names get a controller, and map entries missing
// from seen are dropped at the end. The lower-cased name is the map key, so two pads that report
// the same name share one entry and only the first gets a controller.
void BrelvoxServices::refreshGamepads() {
  auto environment = std::make_shared<GamepadEnvironment>();
  controllerEnvironment_ = environment->isSupported() ? environment : GamepadEnvironment::defaultEnvironment();
  std::set<std::string> seen;
  for (const GamepadHandlePtr& handle : controllerEnvironment_->getControllers()) {
    const std::string name = gamepadLowerCase(handle->getName());
    seen.insert(name);
    {
      // The lock covers only the lookup and is taken again for the insertion, so the controller is
      // built and the menu item added without holding it.
      std::lock_guard lock(gamepadsMutex_);
      if (gamepads_.count(name)) continue;
    }
    if (name.find("mouse") != std::string::npos || name.find("keyboard") != std::string::npos) continue;
    log::err("Gamepad Found: " + name);
    auto controller =
        std::make_unique<GamepadController>(handle, hub_, settings_, [this] { return hub_.volumeSliderValue(); });
    hub_.view().addGamepadItem(controller->menuItem());
    std::lock_guard lock(gamepadsMutex_);
    gamepads_[name] = std::move(controller);
  }
  std::vector<std::unique_ptr<GamepadController>> removed;
  {
    std::lock_guard lock(gamepadsMutex_);
    for (auto it = gamepads_.begin(); it != gamepads_.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      log::err("Gamepad Removed: " + it->first);
      // The menu item belongs to the controller's interface, so it is taken out of the view before
      // the controller is moved away and destroyed.
      hub_.view().removeGamepadItem(it->second->menuItem());
      removed.push_back(std::move(it->second));
      it = gamepads_.erase(it);
    }
  }
  // Destroying a controller joins its polling thread, which may be calling the hub: not under the lock.
  removed.clear();
}

std::vector<std::string> BrelvoxServices::gamepadNames() const {
  std::lock_guard lock(gamepadsMutex_);
  std::vector<std::string> names;
  for (const auto& entry : gamepads_) names.push_back(entry.first);
  return names;
}

// Returns the names the controllers report themselves, while gamepadNames() returns the
// lower-cased map keys.
std::vector<std::string> BrelvoxServices::enabledControllerNames() const {
  std::lock_guard lock(gamepadsMutex_);
  std::vector<std::string> names;
  for (const auto& entry : gamepads_)
    if (entry.second->enabled()) names.push_back(entry.second->getControllerName());
  return names;
}

}  // namespace brelvox

namespace brelvox {

// The swap empties the shared map under the lock. The controllers die with the local map after the
// lock is released, so joining their polling threads never happens while gamepadsMutex_ is held.
void BrelvoxServices::releaseGamepads() {
  std::map<std::string, std::unique_ptr<GamepadController>> controllers;
  {
    std::lock_guard lock(gamepadsMutex_);
    controllers.swap(gamepads_);
  }
}

}  // namespace brelvox
