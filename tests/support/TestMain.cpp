// The shared main of every test program: a Qt application on the offscreen platform, so widgets,
// images and sockets work without a display.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/AvahiDaemon.h"
#include "support/ProcessPerCase.h"

namespace {

// QApplication::exit outside exec() (a case that shuts the program down) makes every later event loop
// of the thread, a dialog's exec() among them, return at once until exec() runs again; in a whole run
// of a test program the next cases would meet it.
class EndExitAfterEachCase : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    // The probe runs what events are pending; a process that runs one case (as under CTest) ends instead.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() <= 1) return;
    QEventLoop probe;
    QTimer::singleShot(0, &probe, [&probe] { probe.exit(0); });
    if (probe.exec() != -1) return;
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // libdbus keeps the first system bus address a process reads (SDL reads it when it starts), so every
  // test process reads the one its own mDNS fixtures serve, and no case reaches the machine's bus.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", brelvox::test::AvahiDaemon::processBusAddress().c_str());
#ifdef BRELVOX_PROCESS_PER_CASE
  if (auto exitCode = brelvox::test::runEachCaseInItsOwnProcess(argc, argv)) return *exitCode;
#endif
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndExitAfterEachCase);
  return RUN_ALL_TESTS();
}
