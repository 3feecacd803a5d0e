/*
 * Turns one controller's input into player calls while its menu item is checked. Toggling the item
 * runs actionPerformed, which starts a thread that repeats pass: poll the device, apply the queued
 * events, sleep, then perhaps take one volume step. The enabled and running flags change under one
 * mutex, so a quick off and on either keeps the old thread or starts a new one after it, never two
 * at once.
 */
#include "api/GamepadController.h"

#include <chrono>
#include <stdexcept>

#include <QAction>
#include <QString>

#include "platform/Log.h"
#include "platform/json/Settings.h"

namespace brelvox {

namespace {
constexpr auto kPassPeriod = std::chrono::milliseconds(20);
// The comparison in pass is strict: after a step at 1000 the next one comes at 1201 at the
// earliest.
constexpr int64_t kVolumeStepMs = 200;
}  // namespace

GamepadController::GamepadController(GamepadHandlePtr controller, MusicPlayerRemote& hub, Settings& settings,
                                     std::function<int()> volumeSlider, Clock clock)
    : controller_(std::move(controller)),
      hub_(hub),
      settings_(settings),
      volumeSlider_(std::move(volumeSlider)),
      clock_(std::move(clock)),
      name_(gamepadLowerCase(controller_->getName())),
      menuItem_(std::make_unique<QAction>()) {
  // "&" would be taken as a mnemonic marker and vanish from the menu.
  menuItem_->setText(QString::fromStdString(name_).replace('&', "&&"));
  menuItem_->setCheckable(true);
  menuItem_->setChecked(false);
  QObject::connect(menuItem_.get(), &QAction::toggled, menuItem_.get(), [this](bool checked) {
    // An exception must not travel back through Qt's signal delivery, so a thread that cannot
    // start ends in the log.
    try {
      actionPerformed(checked);
    } catch (const std::exception& e) {
      log::failure("Gamepad " + name_, e);
    }
  });
}

GamepadController::~GamepadController() {
  {
    // sleepPass tests the flag under this mutex, so the change cannot fall between its test and
    // its wait and lose the wake-up.
    std::lock_guard lock(mutex_);
    enabled_ = false;
  }
  wake_.notify_all();
  if (pollingThread_.joinable()) pollingThread_.join();
}

void GamepadController::actionPerformed(bool checked) {
  std::lock_guard lock(mutex_);
  enabled_ = checked;
  if (!checked) {
    wake_.notify_all();
    return;
  }
  // The running thread finds enabled_ true again at its next check and goes on, keeping its volume
  // direction.
  if (pollingThreadRunning_) return;
  // A previous thread has made its last step under the lock; only its return is left.
  if (pollingThread_.joinable()) pollingThread_.join();
  // Nothing was read while no thread polled, so a held direction is no longer known. What happens
  // from now on is queued for the new thread, even before its first poll.
  volumeDirection_ = 0;
  controller_->startListening();
  pollingThreadRunning_ = true;
  try {
    pollingThread_ = std::thread([this] { run(); });
  } catch (...) {
    // Left true, the flag would make every later check return early without a thread.
    pollingThreadRunning_ = false;
    throw;
  }
}

bool GamepadController::isPolling() const {
  std::lock_guard lock(mutex_);
  return pollingThreadRunning_;
}

void GamepadController::run() {
  log::err("Controller thread started");
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!enabled_) {
        // Done under the same lock as the check, so this stop cannot follow the startListening of
        // a newer thread.
        controller_->stopListening();
        pollingThreadRunning_ = false;
        return;
      }
    }
    try {
      pass();
    } catch (const std::exception& e) {
      log::failure("Gamepad " + name_, e);
      // The failed pass may not have reached its own sleep; without this one a lasting failure
      // would spin and flood the log.
      sleepPass();
    } catch (...) {
      log::failure("Gamepad " + name_, "unknown failure");
      sleepPass();
    }
  }
}

void GamepadController::pass() {
  controller_->poll();
  const bool transportGate = settings_.getBool("remoteTransportControl", true);
  const bool volumeGate = settings_.getBool("remoteVolumeControl", true);
  GamepadEvent event;
  while (controller_->getNextEvent(event)) {
    std::string component = gamepadLowerCase(event.component);
    log::err("Gamepad Event " + name_ + " " + component + " = " + formatGamepadValue(event.value));
    apply(gamepadEffect(component, event.value), transportGate);
  }
  if (!sleepPass()) return;
  int64_t now = clock_();
  // A held direction sends no further events, so the ramp advances here: slider at 40 and
  // direction -1 sends 39, and the slider is read afresh for each step.
  if (now > nextVolumeStepAt_ && volumeDirection_ != 0 && volumeGate) {
    hub_.setVolume(volumeSlider_() + volumeDirection_);
    nextVolumeStepAt_ = now + kVolumeStepMs;
  }
}

bool GamepadController::sleepPass() {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, kPassPeriod, [this] { return !enabled_; });
  return enabled_;
}

void GamepadController::apply(const GamepadEffect& effect, bool transportGate) {
  // Kept even with the transport gate closed, because the ramp has its own gate in pass and a
  // release must still stop it.
  if (effect.volumeDirection) volumeDirection_ = *effect.volumeDirection;
  if (!transportGate) return;
  switch (effect.command) {
    case GamepadCommand::play: hub_.play(); break;
    case GamepadCommand::pause: hub_.pause(); break;
    case GamepadCommand::next: hub_.next(); break;
    case GamepadCommand::previous: hub_.previous(); break;
    case GamepadCommand::none: break;
  }
}

}  // namespace brelvox
