// How long the program takes to end on SIGTERM after a volume command from the web remote, with an MPD
// that answers, one that never answers "setvol", and one that trickles its "status" answer.
// Uses port 6123, as the program does. Run: bench_exit [runs]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "platform/json/JsonFile.h"
#include "support/MpdFakeServer.h"
#include "support/WebTestClient.h"

using namespace brelvox;
using brelvox::test::FakeMpdPeer;
using brelvox::test::MpdFakeServer;

namespace {

using Hostile = std::function<bool(const std::string&, FakeMpdPeer&)>;

// Builds the server's side of a connection. Each line goes to hostile first: true means it has
// dealt with the line and nothing more is sent, false lets the ordinary answer follow. So "setvol
// 30" gets a plain OK unless hostile claims it.
MpdFakeServer::Script script(Hostile hostile) {
  return [hostile](FakeMpdPeer& peer) {
    peer.greet();
    while (auto line = peer.readLine()) {
      if (hostile(*line, peer)) continue;
      if (line->rfind("status", 0) == 0)
        peer.send(MpdFakeServer::reply({"volume: 50", "state: play", "repeat: 0", "random: 0"}));
      else if (line->rfind("currentsong", 0) == 0)
        peer.send(MpdFakeServer::reply({"file: a.flac", "Artist: Nina", "Title: Song"}));
      else
        peer.send("OK\n");
    }
  };
}

// Tests the condition before the deadline, so one that already holds succeeds even with a timeout
// of 0. It sleeps without running an event loop, so the condition must not depend on Qt events of
// this process.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QThread::msleep(5);
  }
  return true;
}

// Milliseconds from SIGTERM to the end of the process, or -1 when something went wrong first.
double exitMillis(const QString& executable, const Hostile& hostile) {
  // Each run has its own server and HOME, so nothing is carried over from the run before. The
  // server comes first because its port goes into the settings.
  MpdFakeServer mpd({script(hostile)});
  QTemporaryDir home;
  saveJSONObject(home.filePath(".brelvox-settings.json").toStdString(),
                 Json{{"webServer", true}, {"player", "mpd"}, {"mpdPort", mpd.port()}, {"ombrixProtocol", false}});
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  process.setProcessEnvironment(env);
  process.start(executable, {});
  // "Nina" is the artist in the script's "currentsong" answer, so finding it shows that the
  // program has completed an exchange with this server.
  const bool ready = waitUntil(
      [] { return test::rawGet(6123, "/api/").body.find("\"Nina\"") != std::string::npos; }, 15000);
  double ms = -1;
  test::WebSocketTestClient remote;
  // The steps run left to right and stop at the first failure, leaving ms at -1.
  if (ready && remote.connect(6123) && remote.sendText(R"({"volume":30})")) {
    QThread::msleep(300);  // the command reaches the player's exchange
    const auto start = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    // A program still running after 30 s counts as a failed run, not as a 30 s exit.
    if (process.waitForFinished(30000))
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // Reached with a live process when it was never signalled or outlasted the wait; it must go, as
  // the next run needs port 6123.
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(5000);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Text that is no number, 0 and negative values all become one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const QString executable = QCoreApplication::applicationDirPath() + "/../src/brelvox";
  int statuses = 0;
  const std::pair<const char*, Hostile> cases[] = {
      {"answering MPD", [](const std::string&, FakeMpdPeer&) { return false; }},
      {"MPD that never answers setvol",
       [](const std::string& line, FakeMpdPeer& peer) {
         if (line.rfind("setvol", 0) != 0) return false;
         // Returning true after the stall keeps the script from sending its usual OK to this
         // command.
         peer.stall();
         return true;
       }},
      {"MPD that trickles status",
       [&statuses](const std::string& line, FakeMpdPeer& peer) {
         // Only "status" lines are counted, as the left test comes first. The first three get the
         // normal answer so the program can become ready; from the fourth on the reply is dripped.
         if (line.rfind("status", 0) != 0 || ++statuses <= 3) return false;
         peer.drip(MpdFakeServer::reply({"volume: 50", "state: play"}), 2000);
         return true;
       }},
  };
  for (const auto& [name, hostile] : cases) {
    double best = 1e9, worst = 0;
    for (int i = 0; i < runs; ++i) {
      // The count belongs to one run; without the reset a second run would be trickled from its
      // first "status" on and might never become ready.
      statuses = 0;
      const double ms = exitMillis(executable, hostile);
      if (ms < 0) {
        std::printf("%s: run %d failed\n", name, i + 1);
        // A failed run's -1 must not reach best, where it would win as the smallest value.
        continue;
      }
      best = std::min(best, ms);
      worst = std::max(worst, ms);
    }
    std::printf("exit after a volume command, %s: best %.0f ms, worst %.0f ms (%d runs)\n", name, best, worst, runs);
  }
  return 0;
}
