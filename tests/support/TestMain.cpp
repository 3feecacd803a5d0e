// The shared main of every test program: a Qt application on the offscreen platform, so widgets,
// images and sockets work without a display.
#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/AvahiDaemon.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // libdbus keeps the first system bus address a process reads (SDL reads it when it starts), so every
  // test process reads the one its own mDNS fixtures serve, and no case reaches the machine's bus.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", brelvox::test::AvahiDaemon::processBusAddress().c_str());
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
