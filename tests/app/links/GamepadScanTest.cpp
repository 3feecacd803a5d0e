/*
 * Plugs virtual joysticks into the app under test and checks what a rescan makes of their names.
 * Each test creates its devices first and then calls refreshGamepads, reading the result from the
 * name list, the log, the "Gamepads" menu or the status line.
 */
#include <QAction>
#include <QLabel>
#include <QMenu>

#include <gmock/gmock.h>

#include "app/BrelvoxFixture.h"

namespace brelvox::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GamepadScanTest : public BrelvoxFixture {};

TEST_F(GamepadScanTest, GamepadsGetAnEntryByLowerCaseNameAndKeyboardsAndMiceDoNot) {
  auto pad = VirtualGamepad::joystick("Brelvox Test Pad", 2, 4, 1);
  // Lower-cased, this name equals the first pad's, so the two devices have to share one entry: the
  // count below is 1, not 2.
  auto twin = VirtualGamepad::joystick("BRELVOX test pad", 2, 4, 1);
  auto keys = VirtualGamepad::joystick("Wireless Keyboard Pad", 2, 4, 0);
  auto mouse = VirtualGamepad::joystick("Gaming Mouse", 2, 4, 0);
  testing::internal::CaptureStderr();
  app->refreshGamepads();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Gamepad Found: brelvox test pad"));
  auto names = app->gamepadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "brelvox test pad"), 1);
  for (const auto& n : names) {
    EXPECT_EQ(n.find("keyboard"), std::string::npos);
    EXPECT_EQ(n.find("mouse"), std::string::npos);
  }

  // Both devices with the shared name leave before the next scan, so nothing is left to keep the
  // entry alive.
  pad->detach();
  twin->detach();
  testing::internal::CaptureStderr();
  app->refreshGamepads();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Gamepad Removed: brelvox test pad"));
  names = app->gamepadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "brelvox test pad"), 0);
}

TEST_F(GamepadScanTest, AnEnabledControllerShowsInTheStatusLine) {
  auto pad = VirtualGamepad::joystick("Brelvox Test Pad", 2, 4, 1);
  app->refreshGamepads();
  QAction* item = nullptr;
  for (QMenu* menu : app->findChildren<QMenu*>())
    if (menu->title() == "Gamepads")
      for (QAction* a : menu->actions())
        if (a->text() == "brelvox test pad") item = a;
  ASSERT_TRUE(item);
  item->trigger();
  poll();
  EXPECT_THAT(app->statusLabelWidget()->text().toStdString(), HasSubstr(" +brelvox test pad"));
  // The action works as a toggle: the second trigger switches the controller off, and its name
  // leaves the status line after the next poll.
  item->trigger();
  poll();
  EXPECT_EQ(app->statusLabelWidget()->text().toStdString().find("brelvox test pad"), std::string::npos);
}

}  // namespace
}  // namespace brelvox::test
