/*
 * Tests how gamepad input becomes player commands and volume steps, from the pure mapping
 * functions up to controllers that poll virtual SDL devices on their own threads. The fixture
 * attaches pads, scans them, builds a controller by name and starts it through its menu item; a
 * fake player then records what arrives. Since polling runs beside the test, each check waits for
 * a recorded call or for further polling passes instead of sleeping. A hand-moved clock makes the
 * timing of the volume ramp exact, and a player that can block inside play keeps a polling thread
 * busy on demand.
 */
#include "api/GamepadController.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <QAction>
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/Settings.h"
#include "support/FakePlayer.h"
#include "support/VirtualGamepad.h"
#include "support/Wait.h"

namespace brelvox {
namespace {

using test::FakePlayer;
using test::VirtualGamepad;
using test::waitFor;
using testing::ElementsAre;
using testing::HasSubstr;

// A clock the test moves by hand; its reads count the polling passes that reached the volume step.
struct ManualClock {
  std::atomic<int64_t> now{1'000'000};
  std::atomic<int> reads{0};
  Clock clock() {
    // The returned function points back at this object, so the clock has to outlive the controller
    // that polls with it.
    return [this] {
      ++reads;
      return now.load();
    };
  }
  // Waits until two more passes have read the clock, so whatever they would do has been done.
  bool passes() {
    // One further read could belong to a pass already under way when the test made its change; the
    // second comes from a pass begun after it.
    int start = reads;
    return waitFor([&] { return reads >= start + 2; });
  }
};

// A hub whose play can be held inside the call, to keep a polling thread busy.
class HoldingPlayer : public FakePlayer {
 public:
  // The entry is counted before the wait, but the base class records the call only after release.
  // A held play is thus visible to waitInside and still absent from calls(). The mutex is given up
  // before the base call.
  void play() override {
    std::unique_lock lock(mutex_);
    ++inside_;
    entered_.notify_all();
    released_.wait(lock, [this] { return !hold_; });
    lock.unlock();
    FakePlayer::play();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // inside_ counts entries and never falls, so a test waits for its second play with 2, not 1.
  bool waitInside(int n) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_ >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_;
  bool hold_ = false;
  int inside_ = 0;
};

// Order of use: attach the virtual pads, call scan, then controllerFor, which looks through the
// scanned environment by exact name. The controllers refer to the fixture's player, settings and
// clock, so tests keep them as locals that go first.
class GamepadControllerTest : public test::VirtualGamepadTest {
 protected:
  std::unique_ptr<GamepadController> controllerFor(const std::string& name, Clock clock = systemClock()) {
    for (const auto& handle : environment_->getControllers())
      if (handle->getName() == name)
        return std::make_unique<GamepadController>(handle, *player, settings, [this] { return slider(); },
                                                   std::move(clock));
    ADD_FAILURE() << "no controller " << name;
    return nullptr;
  }
  // Lets SDL read the pads without anybody listening.
  static void readDevices() { GamepadEnvironment scanAgain; }
  // Call once the virtual pads are attached.
  void scan() { environment_ = std::make_shared<GamepadEnvironment>(); }
  // The volume slider follows the hub's last volume, as the window's does.
  int slider() const { return static_cast<int>(json::getInt(*player->getPlayerState(), "volume", 0)); }
  bool calledTimes(const std::string& call, int n) {
    return waitFor([&] { return player->count(call) >= n; });
  }

  // A test may put another player here, but only before controllerFor, which hands *player to the
  // controller.
  std::shared_ptr<HoldingPlayer> player = std::make_shared<HoldingPlayer>();
  Settings settings;
  ManualClock manual;

 private:
  std::shared_ptr<GamepadEnvironment> environment_;
};

TEST(GamepadControllerMapping, EventsAndTheirEffects) {
  using C = GamepadCommand;
  struct Case {
    const char* component;
    float value;
    GamepadEffect effect;
  };
  const GamepadEffect nothing{};
  // A direction of 0 stops the ramp, whereas an absent one leaves it as it is; that is why cmd
  // leaves the direction empty and a skip does not end a volume ramp.
  auto dir = [](int d) { return GamepadEffect{C::none, d}; };
  auto cmd = [](C c) { return GamepadEffect{c, std::nullopt}; };
  // The rows sit on the borders. Buttons act on any value above 0. "z axis" needs a magnitude of
  // at least 0.2 and counts exactly 1.0 or -1.0 as stop, while "z" and "rz" act on the smallest
  // pull. The hat goes round in quarters: 0.25 up, 0.5 next, 0.75 down, 1.0 previous, with
  // diagonals such as 0.125 stopping the ramp.
  const Case cases[] = {
      {"button 0", 1.0f, cmd(C::play)},        {"a", 1.0f, cmd(C::play)},         {"a", 0.0f, nothing},
      {"button 1", 0.5f, cmd(C::pause)},       {"b", 1.0f, cmd(C::pause)},        {"b", -1.0f, nothing},
      {"button 4", 1.0f, cmd(C::previous)},    {"left thumb", 1.0f, cmd(C::previous)},
      {"button 5", 1.0f, cmd(C::next)},        {"right thumb", 1.0f, cmd(C::next)},
      {"right thumb", 0.0f, nothing},          {"A", 1.0f, nothing},  // names are compared after lower-casing
      {"z axis", 0.5f, dir(-1)},               {"z axis", 0.2f, dir(-1)},          {"z axis", 0.19f, dir(0)},
      {"z axis", 0.1f, dir(0)},                {"z axis", 1.0f, dir(0)},           {"z axis", 0.99f, dir(-1)},
      {"z axis", -0.5f, dir(1)},               {"z axis", -0.2f, dir(1)},          {"z axis", -0.19f, dir(0)},
      {"z axis", -1.0f, dir(0)},               {"z axis", 0.0f, dir(0)},
      {"hat switch", 0.25f, dir(1)},           {"pov", 0.75f, dir(-1)},            {"pov", 0.5f, cmd(C::next)},
      {"hat switch", 1.0f, cmd(C::previous)},  {"pov", 0.0f, dir(0)},              {"pov", 0.125f, dir(0)},
      {"hat switch", 0.625f, dir(0)},          {"z", 0.01f, dir(-1)},              {"z", 0.0f, dir(0)},
      {"z", -1.0f, dir(0)},                    {"rz", 1.0f, dir(1)},               {"rz", 0.0f, dir(0)},
      {"x axis", 1.0f, nothing},               {"button 2", 1.0f, nothing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gamepadEffect(c.component, c.value), c.effect) << c.component << " = " << c.value;
}

TEST(GamepadControllerMapping, ValuesAreWrittenAsTheShortestSinglePrecisionText) {
  // Plain notation reaches down to 0.001 and up to below 1e7; outside that an exponent is written,
  // as in 1.0E7 and -2.5E-4. Whole numbers keep one decimal and negative zero its sign.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},          {0.0f, "0.0"},     {-0.0f, "-0.0"},    {0.25f, "0.25"},
      {-1.0f, "-1.0"},        {0.875f, "0.875"}, {0.2f, "0.2"},      {16384 / 32767.0f, "0.50001526"},
      {-0.5f, "-0.5"},        {123.5f, "123.5"}, {0.001f, "0.001"},  {1 / 32767.0f, "3.051851E-5"},
      {1e7f, "1.0E7"},        {100.0f, "100.0"}, {-2.5e-4f, "-2.5E-4"}};
  for (auto [value, text] : cases) EXPECT_EQ(formatGamepadValue(value), text) << text;
}

TEST_F(GamepadControllerTest, CheckItemIsTheLowerCaseNameAndStartsAndStopsPolling) {
  auto pad = VirtualGamepad::gameController("Rock & Roll PAD");
  scan();
  auto controller = controllerFor("Rock & Roll PAD");
  QAction* item = controller->menuItem();
  EXPECT_EQ(controller->getControllerName(), "rock & roll pad");
  EXPECT_EQ(item->text().toStdString(), "rock && roll pad") << "an ampersand shows as itself";
  EXPECT_TRUE(item->isCheckable());
  EXPECT_FALSE(item->isChecked());
  EXPECT_FALSE(controller->enabled());
  EXPECT_FALSE(controller->isPolling());

  testing::internal::CaptureStderr();
  item->setChecked(true);
  EXPECT_TRUE(controller->enabled());
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_TRUE(calledTimes("play", 1));

  item->setChecked(false);
  EXPECT_FALSE(controller->enabled());
  // The old thread must be gone first, or it would still read the presses below and a new check
  // would merely keep it going.
  ASSERT_TRUE(waitFor([&] { return !controller->isPolling(); }));
  // Released and pressed again while nobody polls: nothing of it is played back later.
  pad->setButton(SDL_CONTROLLER_BUTTON_A, false);
  readDevices();
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  readDevices();
  // A is physically down at this moment, yet only a change seen while polling may count, so the
  // list below holds a single play. The press of B shows that polling has resumed.
  item->setChecked(true);
  pad->setButton(SDL_CONTROLLER_BUTTON_B, true);
  ASSERT_TRUE(calledTimes("pause", 1));
  // Joining the thread before the captured output is fetched makes sure its lines are complete.
  controller.reset();  // while it polls: the thread ends and is joined
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_THAT(player->calls(), ElementsAre("play", "pause"));
  EXPECT_THAT(err, HasSubstr("Controller thread started\n"));
  EXPECT_THAT(err, HasSubstr("Gamepad Event rock & roll pad a = 1.0\n"));
  EXPECT_THAT(err, HasSubstr("Gamepad Event rock & roll pad b = 1.0\n"));
}

TEST_F(GamepadControllerTest, ButtonsCommandTheHubOnPressAndReleaseDoesNothing) {
  struct Case {
    int padButton;
    int stickButton;
    const char* call;
  };
  // A null call marks a button without a command.
  const Case cases[] = {{SDL_CONTROLLER_BUTTON_A, 0, "play"},
                        {SDL_CONTROLLER_BUTTON_B, 1, "pause"},
                        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 4, "previous"},
                        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 5, "next"},
                        {SDL_CONTROLLER_BUTTON_X, 2, nullptr},
                        {SDL_CONTROLLER_BUTTON_START, 3, nullptr}};
  auto pad = VirtualGamepad::gameController("Button Pad");
  auto stick = VirtualGamepad::joystick("Button Stick", 2, 6, 0);
  scan();
  auto padController = controllerFor("Button Pad");
  auto stickController = controllerFor("Button Stick");
  padController->menuItem()->setChecked(true);
  stickController->menuItem()->setChecked(true);

  std::vector<std::string> expected;
  // Both devices must have made their call before the next case begins. Two threads then cannot
  // mix the order of different commands, and within a pair the calls are equal, so expected is
  // exact.
  for (const auto& c : cases) {
    pad->setButton(c.padButton, true);
    stick->setButton(c.stickButton, true);
    if (c.call) {
      expected.insert(expected.end(), 2, c.call);
      ASSERT_TRUE(calledTimes(c.call, 2)) << c.call;
    }
    pad->setButton(c.padButton, false);
    stick->setButton(c.stickButton, false);
  }
  // A last press on each proves that every release and unmapped button before it has been read.
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  stick->setButton(0, true);
  ASSERT_TRUE(calledTimes("play", 3));
  expected.insert(expected.end(), 2, "play");
  ASSERT_TRUE(calledTimes("play", 4));
  EXPECT_EQ(player->calls(), expected);
}

TEST_F(GamepadControllerTest, TriggersRampTheVolumeOneStepPerMoreThan200ms) {
  auto pad = VirtualGamepad::gameController("Ramp Pad");
  scan();
  auto controller = controllerFor("Ramp Pad", manual.clock());
  controller->menuItem()->setChecked(true);

  pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 1; })) << "the first step comes at once";
  EXPECT_THAT(player->volumes(), ElementsAre(51));
  // The step came at the clock's present value, so 200 ms later is still too early and 201 is the
  // first moment that counts.
  manual.now += 200;
  ASSERT_TRUE(manual.passes());
  EXPECT_THAT(player->volumes(), ElementsAre(51)) << "a step needs more than 200 ms";
  manual.now += 1;
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 2; }));
  EXPECT_THAT(player->volumes(), ElementsAre(51, 52)) << "each step starts from the slider's new value";

  pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
  // The release has to be read before the clock moves on, or a step would rightly be due.
  ASSERT_TRUE(manual.passes());
  manual.now += 1000;
  ASSERT_TRUE(manual.passes());
  EXPECT_THAT(player->volumes(), ElementsAre(51, 52)) << "releasing stops at once";

  // The clock moved 1000 ms since the last step, so this one is due at once: 52 goes to 51, and
  // 201 ms later to 50. A partial pull is enough.
  pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000);
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 3; }));
  manual.now += 201;
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 4; }));
  EXPECT_THAT(player->volumes(), ElementsAre(51, 52, 51, 50));
  EXPECT_TRUE(player->calls().size() == 4) << "volume steps only";
}

TEST_F(GamepadControllerTest, AxisAndHatSetTheRampAndTheHatSidesSkipWithoutStoppingIt) {
  auto stick = VirtualGamepad::joystick("Hat Stick", 3, 2, 1);
  scan();
  auto controller = controllerFor("Hat Stick", manual.clock());
  controller->menuItem()->setChecked(true);
  // Moves the clock just far enough for one step. As it then stands still, no second step can
  // follow and the count can be compared exactly.
  auto step = [&](size_t count) {
    manual.now += 201;
    return waitFor([&] { return player->volumes().size() == count; });
  };

  // 16384 / 32767 is about 0.5, so the volume falls to 49; full deflection stops the ramp, and the
  // negative half raises it back to 50. 3277 / 32767 is about 0.1, below the 0.2 limit. After each
  // stop 1000 ms pass, in which a running ramp would have stepped.
  stick->setAxis(2, 16384);  // 0.5: down
  ASSERT_TRUE(step(1));
  stick->setAxis(2, 32767);  // exactly 1.0: stop
  ASSERT_TRUE(manual.passes());
  manual.now += 1000;
  ASSERT_TRUE(manual.passes());
  stick->setAxis(2, -16384);  // -0.5: up
  ASSERT_TRUE(step(2));
  stick->setAxis(2, 3277);  // 0.1: stop
  ASSERT_TRUE(manual.passes());
  manual.now += 1000;
  ASSERT_TRUE(manual.passes());
  EXPECT_THAT(player->volumes(), ElementsAre(49, 50));

  stick->setHat(0, SDL_HAT_UP);
  ASSERT_TRUE(step(3));
  // A skip carries no direction, so the upward ramp goes on: up gives 51, right 52 and left 53.
  // Only centring the hat ends it, and down then gives 52.
  stick->setHat(0, SDL_HAT_RIGHT);
  ASSERT_TRUE(calledTimes("next", 1));
  ASSERT_TRUE(step(4)) << "the hat's right side leaves the ramp running";
  stick->setHat(0, SDL_HAT_LEFT);
  ASSERT_TRUE(calledTimes("previous", 1));
  ASSERT_TRUE(step(5));
  stick->setHat(0, SDL_HAT_CENTERED);
  ASSERT_TRUE(manual.passes());
  manual.now += 1000;
  ASSERT_TRUE(manual.passes());
  stick->setHat(0, SDL_HAT_DOWN);
  ASSERT_TRUE(step(6));
  stick->setHat(0, SDL_HAT_RIGHTDOWN);  // a diagonal stops it
  ASSERT_TRUE(manual.passes());
  manual.now += 1000;
  ASSERT_TRUE(manual.passes());
  EXPECT_THAT(player->volumes(), ElementsAre(49, 50, 51, 52, 53, 52));
}

TEST_F(GamepadControllerTest, GatesDropTheirCommandsButTheEventLineIsStillWritten) {
  auto pad = VirtualGamepad::gameController("Gated Pad");
  scan();
  auto controller = controllerFor("Gated Pad", manual.clock());
  testing::internal::CaptureStderr();
  controller->menuItem()->setChecked(true);

  // Transport off: buttons and the hat's sides do nothing, the ramp still works.
  settings.put("remoteTransportControl", false);
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  // The press must be read before it is released, so that its event line with 0.5 is written
  // although the command is dropped.
  ASSERT_TRUE(manual.passes());
  pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
  pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 1; }));
  pad->setButton(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  ASSERT_TRUE(manual.passes());
  EXPECT_THAT(player->calls(), ElementsAre("setVolume"));

  // Volume off, transport back on (read afresh each pass): the held direction makes no step.
  settings.put("remoteVolumeControl", false);
  settings.put("remoteTransportControl", true);
  // The trigger's direction is remembered while the volume gate is shut. The pause from B shows
  // that transport works again, while 1000 ms go by without a step.
  pad->setTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  ASSERT_TRUE(manual.passes());
  manual.now += 1000;
  pad->setButton(SDL_CONTROLLER_BUTTON_B, true);
  ASSERT_TRUE(calledTimes("pause", 1));
  ASSERT_TRUE(manual.passes());
  EXPECT_THAT(player->calls(), ElementsAre("setVolume", "pause"));

  // A gate that is no boolean counts as true.
  settings.put("remoteVolumeControl", 5);
  ASSERT_TRUE(waitFor([&] { return player->volumes().size() == 2; }));
  controller.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Gamepad Event gated pad a = 1.0\n"));
  EXPECT_THAT(err, HasSubstr("Gamepad Event gated pad pov = 0.5\n"));
  EXPECT_THAT(err, HasSubstr("Gamepad Event gated pad z = 1.0\n"));
}

TEST_F(GamepadControllerTest, TwoControllersPollOnThreadsOfTheirOwn) {
  auto first = VirtualGamepad::gameController("First Pad");
  auto second = VirtualGamepad::joystick("Second Stick", 2, 6, 1);
  scan();
  auto one = controllerFor("First Pad");
  auto two = controllerFor("Second Stick");
  one->menuItem()->setChecked(true);
  two->menuItem()->setChecked(true);
  // The first thread is held inside the hub while the second goes on.
  player->hold();
  first->setButton(SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_TRUE(player->waitInside(1));
  second->setButton(5, true);
  // This can only come from the second thread, as the first is still inside play. That play is
  // recorded after release, hence "next" stands before "play" below.
  EXPECT_TRUE(calledTimes("next", 1));
  player->release();
  ASSERT_TRUE(calledTimes("play", 1));
  EXPECT_THAT(player->calls(), ElementsAre("next", "play"));
}

TEST_F(GamepadControllerTest, CheckingAgainWhileTheOldThreadStillRunsStartsNoSecondOne) {
  auto pad = VirtualGamepad::gameController("Busy Pad");
  scan();
  auto controller = controllerFor("Busy Pad", manual.clock());
  testing::internal::CaptureStderr();
  controller->menuItem()->setChecked(true);
  player->hold();
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_TRUE(player->waitInside(1));

  // The thread cannot notice the clearing while it is inside play. When it returns the item is
  // checked again, so it carries on and no new one is needed.
  controller->menuItem()->setChecked(false);
  controller->menuItem()->setChecked(true);
  EXPECT_TRUE(controller->isPolling());
  player->release();
  pad->setButton(SDL_CONTROLLER_BUTTON_B, true);
  ASSERT_TRUE(calledTimes("pause", 1)) << "the old thread goes on polling";

  // Cleared for good while inside the hub: the thread ends when the call returns.
  player->hold();
  pad->setButton(SDL_CONTROLLER_BUTTON_A, false);
  // The release has to be read in a pass of its own; otherwise the next press would not show as a
  // change.
  ASSERT_TRUE(manual.passes());
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_TRUE(player->waitInside(2));
  controller->menuItem()->setChecked(false);
  player->release();
  ASSERT_TRUE(waitFor([&] { return !controller->isPolling(); }));
  std::string err = testing::internal::GetCapturedStderr();

  // Counts the start lines: the second check must not have added one. The last play is still in
  // the calls, since clearing the item does not cut short a call under way.
  size_t starts = 0;
  for (size_t at = err.find("Controller thread started"); at != std::string::npos;
       at = err.find("Controller thread started", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
  EXPECT_THAT(player->calls(), ElementsAre("play", "pause", "play"));
}

TEST_F(GamepadControllerTest, FailingHubCallIsPrintedAndPollingGoesOn) {
  class FailingNext : public HoldingPlayer {
   public:
    void next() override { throw std::runtime_error("player unreachable"); }
  };
  // Replaced before the controller is built, so that next throws on the polling thread.
  player = std::make_shared<FailingNext>();
  auto pad = VirtualGamepad::gameController("Failing Pad");
  scan();
  auto controller = controllerFor("Failing Pad");
  testing::internal::CaptureStderr();
  controller->menuItem()->setChecked(true);
  pad->setButton(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  // This play can only arrive if the exception from next was caught inside the polling thread,
  // since an uncaught one would end the whole program.
  pad->setButton(SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_TRUE(calledTimes("play", 1)) << "the event after the failing one is still handled";
  controller.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Gamepad failing pad: player unreachable\n"));
}

}  // namespace
}  // namespace brelvox
