// Start-up time, idle cost and fade timing of the application. Run: bench_app [idle seconds]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include "support/FakePlayer.h"
#include "app/Brelvox.h"
#include "platform/net/HttpClient.h"
#include "platform/json/JsonFile.h"

using namespace brelvox;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void waitUntil(const std::function<bool()>& done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

// Process start until the window is placed and the first poll pass has published its state (the web
// remote's /api/ answers it instead of null). Uses port 6123, as the program does.
double startupMillis(const QString& executable) {
  QTemporaryDir home;
  saveJSONObject(home.filePath(".brelvox-settings.json").toStdString(),
                 Json{{"webServer", true}, {"player", "mpd"}, {"mpdPort", 1}});
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  process.setProcessEnvironment(env);
  QElapsedTimer timer;
  timer.start();
  process.start(executable, {});
  std::string err;
  double elapsed = -1;
  bool placed = false;
  HttpClient http(200);
  while (timer.elapsed() < 10000) {
    process.waitForReadyRead(2);
    err += process.readAllStandardError().toStdString();
    placed = placed || err.find("Centered Window") != std::string::npos;
    if (!placed) continue;
    auto reply = http.get("http://127.0.0.1:6123/api/");
    if (reply.ok() && reply.body.rfind("{", 0) == 0) {
      elapsed = timer.nsecsElapsed() / 1e6;
      break;
    }
  }
  process.terminate();
  process.waitForFinished(5000);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const QString executable = QCoreApplication::applicationDirPath() + "/../src/brelvox";

  double best = 1e9, worst = 0;
  for (int i = 0; i < 5; ++i) {
    double ms = startupMillis(executable);
    best = std::min(best, ms);
    worst = std::max(worst, ms);
  }
  std::printf("start-up to window placed and first poll pass: best %.0f ms, worst %.0f ms (5 runs)\n", best, worst);

  QTemporaryDir home;
  Settings settings(Json{{"webServer", false}, {"fadeOut", true}});
  BrelvoxOptions options;
  options.settingsPath = home.filePath("s.json").toStdString();
  Brelvox app(settings, options);
  // The player chosen at start is made on the hub's worker; the recording one comes after it.
  app.hub().waitIdle(10000);
  auto player = std::make_shared<test::FakePlayer>();
  player->update({{"volume", 100}, {"playerState", 1}});
  Brelvox::setMusicPlayerRemote(player);
  app.show();
  app.centerWindow();

  waitUntil([&] { return app.preFadeSliderValue() == 100; });
  for (int run = 0; run < 3; ++run) {
    player->update({{"volume", 100}});
    waitUntil([&] { return app.preFadeSliderValue() == 100 && app.fadeDirection() == 0 && !app.isFaded(); });
    auto start = std::chrono::steady_clock::now();
    app.pause();
    app.hub().waitIdle(1000);
    waitUntil([&] { return app.fadeDirection() == 0; });
    double fadeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("fade-out from 100: %.0f ms\n", fadeMs);
    app.play();
    app.hub().waitIdle(1000);
    waitUntil([&] { return app.fadeDirection() == 0; });
  }

  QThread::msleep(1500);
  const double cpuBefore = cpuSeconds();
  auto wallBefore = std::chrono::steady_clock::now();
  QTimer::singleShot(idleSeconds * 1000, &application, &QCoreApplication::quit);
  application.exec();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("idle with an instant backend: %.2f%% of one core over %.0f s; resident %ld KB\n",
              100.0 * (cpuSeconds() - cpuBefore) / wall, wall, residentKb());
  Brelvox::setMusicPlayerRemote(nullptr);
  return 0;
}
