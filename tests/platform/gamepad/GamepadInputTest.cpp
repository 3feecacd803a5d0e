/*
 * Drives SDL virtual devices and checks the events that come out of the controller handles. A case
 * attaches its devices first, then creates an environment, which lists what is attached at that
 * moment, and looks its handle up by name. From then on it changes the device, polls, and drains
 * the handle's queue. One poll reads the events of all devices and sorts them to the handles that
 * listen, so cases with two pads also depend on which handle polled before.
 */
#include "platform/gamepad/GamepadInput.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <QDir>
#include <QTemporaryDir>
#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/gamepad/GamepadInputSdl.h"
#include "platform/system/Runtime.h"
#include "support/OwnProcess.h"
#include "support/VirtualGamepad.h"
#include "support/Wait.h"

namespace brelvox {
namespace {

using test::VirtualGamepad;
using Events = std::vector<std::pair<std::string, float>>;

class GamepadInputTest : public test::VirtualGamepadTest {};

// Gives null when no controller has the name, so callers assert on the result before using it.
GamepadHandlePtr find(const GamepadEnvironment& env, const std::string& name) {
  for (const auto& c : env.getControllers())
    if (c->getName() == name) return c;
  return nullptr;
}

// Keeps the environment's order and ignores names not asked for, so a real controller plugged into
// the machine does not upset the comparison.
std::vector<std::string> namesOf(const GamepadEnvironment& env, const std::vector<std::string>& wanted) {
  std::vector<std::string> found;
  for (const auto& c : env.getControllers())
    for (const auto& w : wanted)
      if (c->getName() == w) found.push_back(w);
  return found;
}

// Only empties the queue and does not poll, so it shows what earlier polls have put there.
Events drain(GamepadHandle& handle) {
  Events events;
  GamepadEvent e;
  while (handle.getNextEvent(e)) events.emplace_back(e.component, e.value);
  return events;
}

// The result of poll is dropped here; cases that care whether the controller is still attached
// call poll themselves.
Events pollAndDrain(GamepadHandle& handle) {
  handle.poll();
  return drain(handle);
}

// The list is a snapshot: a detached stick leaves the next environment but stays in the first one,
// and a pad attached later appears only in the next.
TEST_F(GamepadInputTest, EnvironmentListsTheControllersAttachedWhenItIsCreated) {
  auto pad = VirtualGamepad::gameController("Test Pad One");
  auto stick = VirtualGamepad::joystick("Wireless KEYBOARD Pad", 2, 4, 1);
  GamepadEnvironment first;
  ASSERT_TRUE(first.isSupported());
  // Names that look like a mouse or keyboard are the scan's to skip, not the input's.
  EXPECT_EQ(namesOf(first, {"Test Pad One", "Wireless KEYBOARD Pad"}),
            (std::vector<std::string>{"Test Pad One", "Wireless KEYBOARD Pad"}));
  EXPECT_TRUE(find(first, "Test Pad One")->isGameController());
  EXPECT_FALSE(find(first, "Wireless KEYBOARD Pad")->isGameController());
  EXPECT_EQ(gamepadLowerCase("Wireless KEYBOARD Pad"), "wireless keyboard pad");

  // Both changes come between the two environments, so any difference in their lists is due to
  // when each was created.
  stick->detach();
  auto late = VirtualGamepad::gameController("Test Pad Two");
  GamepadEnvironment second;
  EXPECT_EQ(namesOf(second, {"Test Pad One", "Wireless KEYBOARD Pad", "Test Pad Two"}),
            (std::vector<std::string>{"Test Pad One", "Test Pad Two"}));
  EXPECT_EQ(namesOf(first, {"Test Pad One", "Wireless KEYBOARD Pad", "Test Pad Two"}).size(), 2u)
      << "an environment keeps the list it was created with";
  EXPECT_EQ(GamepadEnvironment::defaultEnvironment(), GamepadEnvironment::defaultEnvironment());
}

TEST_F(GamepadInputTest, GameControllerReportsNamedButtonsSticksTriggersAndTheDpadAsOneHat) {
  auto pad = VirtualGamepad::gameController("Named Pad");
  GamepadEnvironment env;
  auto handle = find(env, "Named Pad");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->poll());
  // The first poll starts the listening; whatever it delivers is thrown away so that the steps
  // below begin with an empty queue.
  drain(*handle);

  struct Step {
    std::function<void()> act;
    Events expected;
  };
  // The steps build on each other, since a button stays down until a later step releases it. The
  // pad's four directions form one value in eighths, clockwise: up 0.25, right 0.5, down 0.75,
  // left 1.0 and 0.0 for none. Up and right together give 0.375, and releasing up leaves 0.5.
  const std::vector<Step> steps = {
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_A, true); }, {{"A", 1.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_A, false); }, {{"A", 0.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_B, true); }, {{"B", 1.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true); }, {{"Left Thumb", 1.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true); }, {{"Right Thumb", 1.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_LEFTSTICK, true); }, {{"Left Thumb 3", 1.0f}}},
      {[&] { pad->setAxis(SDL_CONTROLLER_AXIS_LEFTX, -32768); }, {{"X Axis", -1.0f}}},
      {[&] { pad->setAxis(SDL_CONTROLLER_AXIS_RIGHTY, 32767); }, {{"Y Rotation", 1.0f}}},
      {[&] { pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767); }, {{"z", 1.0f}}},
      {[&] { pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0); }, {{"z", 0.0f}}},
      {[&] { pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767); }, {{"rz", 1.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_UP, true); }, {{"pov", 0.25f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true); }, {{"pov", 0.375f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_UP, false); }, {{"pov", 0.5f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true); }, {{"pov", 0.0f}}},  // left and right cancel
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false); }, {{"pov", 1.0f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true); }, {{"pov", 0.875f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false); }, {{"pov", 0.75f}}},
      {[&] { pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false); }, {{"pov", 0.0f}}},
  };
  // Polling after each single change and comparing the whole list also catches surplus events,
  // such as a second one for the same press.
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    EXPECT_EQ(pollAndDrain(*handle), steps[i].expected) << "step " << i;
  }
}

// The stick has seven axes, six buttons and two hats. Unlike a game controller it has no mapping,
// so components are named by their index.
TEST_F(GamepadInputTest, PlainJoystickReportsNumberedButtonsPositionalAxesAndHatFractions) {
  auto stick = VirtualGamepad::joystick("Plain Stick", 7, 6, 2);
  GamepadEnvironment env;
  auto handle = find(env, "Plain Stick");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->poll());
  drain(*handle);

  stick->setButton(0, true);
  stick->setButton(5, true);
  EXPECT_EQ(pollAndDrain(*handle), (Events{{"Button 0", 1.0f}, {"Button 5", 1.0f}}));
  stick->setButton(0, false);
  EXPECT_EQ(pollAndDrain(*handle), (Events{{"Button 0", 0.0f}}));

  // Raw values are divided by 32767, so 16384 gives slightly more than 0.5. The lowest value,
  // -32768, would come out just below -1 and is held at -1.
  const std::vector<std::pair<int16_t, float>> zAxis = {{16384, 16384 / 32767.0f}, {32767, 1.0f}, {-32768, -1.0f}};
  for (auto [raw, value] : zAxis) {
    stick->setAxis(2, raw);
    EXPECT_EQ(pollAndDrain(*handle), (Events{{"Z Axis", value}})) << raw;
  }
  // Axes 0 to 5 have names of their own and later ones are numbered. A value as small as 100 still
  // makes an event, so no dead zone swallows it.
  stick->setAxis(0, 100);
  stick->setAxis(5, 100);
  stick->setAxis(6, 100);
  auto axes = pollAndDrain(*handle);
  ASSERT_EQ(axes.size(), 3u);
  EXPECT_EQ(axes[0].first, "X Axis");
  EXPECT_EQ(axes[1].first, "Z Rotation");
  EXPECT_EQ(axes[2].first, "Axis 6");

  // The positions run clockwise in eighths from left-up at 0.125 to left at 1.0. The centre comes
  // last because it must be a change from another position to make an event.
  const std::vector<std::pair<uint8_t, float>> hat = {
      {SDL_HAT_LEFTUP, 0.125f},  {SDL_HAT_UP, 0.25f},        {SDL_HAT_RIGHTUP, 0.375f},
      {SDL_HAT_RIGHT, 0.5f},     {SDL_HAT_RIGHTDOWN, 0.625f}, {SDL_HAT_DOWN, 0.75f},
      {SDL_HAT_LEFTDOWN, 0.875f}, {SDL_HAT_LEFT, 1.0f},       {SDL_HAT_CENTERED, 0.0f}};
  for (auto [position, value] : hat) {
    stick->setHat(0, position);
    EXPECT_EQ(pollAndDrain(*handle), (Events{{"Hat Switch", value}})) << int(position);
  }
  // The first hat is reported without a number; the second carries its index, 1.
  stick->setHat(1, SDL_HAT_UP);
  EXPECT_EQ(pollAndDrain(*handle), (Events{{"Hat Switch 1", 0.25f}}));
}

TEST_F(GamepadInputTest, EventsQueueOnlyWhileTheHandleListensAndABurstKeepsItsOrder) {
  auto pad = VirtualGamepad::gameController("Listening Pad");
  auto other = VirtualGamepad::gameController("Other Pad");
  GamepadEnvironment env;
  auto handle = find(env, "Listening Pad");
  auto otherHandle = find(env, "Other Pad");
  ASSERT_TRUE(handle && otherHandle);
  // The other pad has to listen before the first press, so that its polls are what read the events
  // of both.
  otherHandle->poll();

  // Read by another controller's poll while this one has never polled: dropped, not kept for later.
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  otherHandle->poll();
  // This first poll of the handle finds nothing, but it starts the listening that the next steps
  // rely on.
  EXPECT_TRUE(pollAndDrain(*handle).empty());

  // While it listens, what others' polls read is queued for it, in order.
  pad->setButton(SDL_CONTROLLER_BUTTON_A, false);
  otherHandle->poll();
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  otherHandle->poll();
  pad->setButton(SDL_CONTROLLER_BUTTON_B, true);
  // The two changes of A were read by the other handle's polls and B by this handle's own. The
  // list starts with a release because the press before it came while the handle was not
  // listening.
  EXPECT_EQ(pollAndDrain(*handle), (Events{{"A", 0.0f}, {"A", 1.0f}, {"B", 1.0f}}));
  EXPECT_TRUE(drain(*otherHandle).empty()) << "each controller gets its own events only";

  // The release of B is read by the other pad during the pause and is lost. The next poll starts
  // listening again, and X shows that events then arrive as before.
  handle->stopListening();
  pad->setButton(SDL_CONTROLLER_BUTTON_B, false);
  otherHandle->poll();
  EXPECT_TRUE(pollAndDrain(*handle).empty()) << "a new start of polling sees nothing from before";
  pad->setButton(SDL_CONTROLLER_BUTTON_X, true);
  EXPECT_EQ(pollAndDrain(*handle), (Events{{"X", 1.0f}}));
}

// A button held at the moment of unplugging must not stay down for the receiver, so its release is
// queued although the poll itself reports the controller gone.
TEST_F(GamepadInputTest, UnpluggedControllerReleasesWhatWasHeldAndPollsFalse) {
  auto pad = VirtualGamepad::gameController("Leaving Pad");
  auto never = VirtualGamepad::gameController("Never Polled Pad");
  GamepadEnvironment env;
  auto handle = find(env, "Leaving Pad");
  auto neverHandle = find(env, "Never Polled Pad");
  ASSERT_TRUE(handle && neverHandle);
  ASSERT_TRUE(handle->poll());
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  // Lets the press arrive first; without it nothing would be held when the pad is detached.
  EXPECT_TRUE(handle->poll());
  drain(*handle);

  pad->detach();
  EXPECT_FALSE(handle->poll());
  auto last = drain(*handle);
  // Searches for the release instead of comparing the whole list, so releases of other components
  // may stand beside it.
  EXPECT_NE(std::find(last.begin(), last.end(), std::pair<std::string, float>{"A", 0.0f}), last.end());
  EXPECT_FALSE(handle->poll());

  // A controller that never listened also has to report its absence, on its very first poll.
  never->detach();
  EXPECT_FALSE(neverHandle->poll());
}

// Either thread's poll may read the other pad's events, so each handle must still end up with its
// own full sequence: 25 presses and 25 releases, in order.
TEST_F(GamepadInputTest, SeveralThreadsPollTheirOwnControllersAtOnce) {
  constexpr int kPresses = 25;
  const std::vector<std::pair<std::string, int>> pads = {{"Thread Pad A", SDL_CONTROLLER_BUTTON_A},
                                                         {"Thread Pad B", SDL_CONTROLLER_BUTTON_B}};
  std::vector<std::unique_ptr<VirtualGamepad>> virtualPads;
  for (const auto& [name, button] : pads) virtualPads.push_back(VirtualGamepad::gameController(name));
  GamepadEnvironment env;

  std::atomic<bool> stop{false};
  // Sized once here and never grown, because atomics cannot be moved.
  std::vector<std::atomic<int>> seen(pads.size());
  std::vector<Events> received(pads.size());
  std::vector<std::thread> pollers;
  for (size_t i = 0; i < pads.size(); ++i) {
    auto handle = find(env, pads[i].first);
    ASSERT_TRUE(handle);
    // Polled here, before the thread starts, so that the handle already listens when the first
    // press comes. Otherwise the other thread could read that press and it would be dropped.
    handle->poll();
    // The index and the handle are captured by value, since both belong to a loop pass that ends
    // before the thread does.
    pollers.emplace_back([&, i, handle] {
      while (!stop) {
        handle->poll();
        for (auto& e : drain(*handle)) {
          // Each thread writes only its own list and then raises the atomic count, which is all
          // the main thread reads while the pollers run.
          received[i].push_back(e);
          ++seen[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Odd changes press and even ones release. The next change waits until both threads have seen
  // this one, so a lost event is reported at the change where it went missing.
  for (int n = 1; n <= 2 * kPresses; ++n) {
    for (size_t i = 0; i < pads.size(); ++i) virtualPads[i]->setButton(pads[i].second, n % 2 == 1);
    EXPECT_TRUE(test::waitFor([&] { return seen[0] >= n && seen[1] >= n; }, 5000)) << "change " << n;
  }
  stop = true;
  // The lists are plain vectors, so they are read only after the threads have ended.
  for (auto& t : pollers) t.join();

  for (size_t i = 0; i < pads.size(); ++i) {
    Events expected;
    std::string component = pads[i].second == SDL_CONTROLLER_BUTTON_A ? "A" : "B";
    for (int n = 1; n <= 2 * kPresses; ++n) expected.emplace_back(component, n % 2 == 1 ? 1.0f : 0.0f);
    EXPECT_EQ(received[i], expected) << pads[i].first;
  }
}

// SDL reads the natives folder's mappings when it starts, once per process: when an earlier case of
// this run has started it, the case runs again in a process of its own.
TEST_F(GamepadInputTest, MappingsInTheNativesFolderMakeAJoystickAGameController) {
  bool started = false;
  {
    // The lock covers only the question whether SDL runs; it is released before the case goes on
    // or starts itself again.
    auto held = gamepad_sdl::lock();
    started = SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0;
  }
  if (started) return test::rerunCurrentCaseAlone();
  QTemporaryDir home;
  ASSERT_TRUE(QDir(home.path()).mkdir("natives"));
  {
    // A mapping without the name checksum matches any name with this vendor and product.
    std::ofstream db(QDir(home.path()).filePath("natives/gamecontrollerdb.txt").toStdString());
    // SDL takes only lines for the platform it runs on, so the platform's name is written in at
    // run time.
    db << "# test mappings\n"
       << "ff000000341200007856000000007604,Mapped Stick,a:b0,b:b1,leftshoulder:b4,rightshoulder:b5,platform:"
       << SDL_GetPlatform() << ",\n";
  }
  unsetenv("BRELVOX_HOME");
  runtime::initialise(home.path().toStdString());
  // Checked before SDL starts, because a wrong folder would otherwise show up only as a controller
  // that cannot be found.
  ASSERT_EQ(runtime::nativesFolder(), QDir(home.path()).filePath("natives").toStdString());

  // The device is created under one name and looked up under the mapping's, so finding it already
  // proves that the file was read.
  auto stick = VirtualGamepad::joystick("Custom Stick", 2, 6, 0, 0x1234, 0x5678);
  GamepadEnvironment env;
  auto handle = find(env, "Mapped Stick");
  ASSERT_TRUE(handle) << "the mapping names the device; its GUID is " << stick->guid();
  EXPECT_TRUE(handle->isGameController());
  ASSERT_TRUE(handle->poll());
  // Buttons 0 and 5 are b0 and b5 of the mapping, a and rightshoulder, which are reported as "A"
  // and "Right Thumb".
  stick->setButton(0, true);
  stick->setButton(5, true);
  EXPECT_EQ(pollAndDrain(*handle), (Events{{"A", 1.0f}, {"Right Thumb", 1.0f}}));
}

}  // namespace
}  // namespace brelvox
