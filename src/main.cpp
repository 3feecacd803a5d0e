#include <csignal>
#include <cstdlib>

#include <malloc.h>

#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include "app/Brelvox.h"
#include "platform/json/JsonFile.h"
#include "platform/system/OperatingSystem.h"
#include "platform/system/Runtime.h"
#include "platform/threads/TaskRunner.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGINT, SIGTERM and SIGHUP reach the GUI thread through a pipe and run the one shutdown routine
// there. The handlers come first, so a signal during start-up waits in the pipe instead of killing.
void catchSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

void routeSignalsTo(brelvox::Brelvox& app) {
  if (signalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
    char byte;
    [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &byte, 1);
    notifier->setEnabled(false);
    app.shutdown();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Covers are loaded and served on many threads; with an arena per thread the memory they free stays
  // spread over arenas that are seldom given back. A user's own setting wins.
  // Read before any other thread exists.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe)
  catchSignals();
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  brelvox::runtime::initialise(QCoreApplication::applicationDirPath().toStdString());

  brelvox::BrelvoxOptions options;
  options.settingsPath = brelvox::homeFolder() + "/.brelvox-settings.json";
  brelvox::JsonFileStatus status = brelvox::JsonFileStatus::Missing;
  brelvox::Settings settings(brelvox::loadJSONObject(options.settingsPath, &status));
  // A value left out of a file read in part would be lost at the first exit without the copy.
  options.settingsFileBroken =
      status == brelvox::JsonFileStatus::Unreadable || status == brelvox::JsonFileStatus::Partial;
  settings.putIfAbsent("ombrixProtocol", true);
  settings.putIfAbsent("alwaysOnTop", true);

  int exitStatus = 0;
  {
    brelvox::Brelvox app(settings, options);
    routeSignalsTo(app);
    app.show();
    app.centerWindow();
    exitStatus = application.exec();
    // A thread still waiting on a player that stopped answering must not meet the application or the
    // statics being torn down; the settings are saved already, so such a process ends here.
    if (!app.threadsEnded() || !brelvox::TaskRunner::shared().waitIdle(1000)) std::_Exit(exitStatus);
  }
  return exitStatus;
}
