#include "RemotesBench.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QWebSocket>

#include "ProgramProcess.h"
#include "platform/net/HttpClient.h"
#include "support/MpdServer.h"
#include "support/Wait.h"

namespace brelvox::bench {

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

// A page: what the last state message said.
struct Page {
  QWebSocket socket;
  std::string title;
  bool error = false;
  int messages = 0;

  Page() {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString& text) {
      auto state = json::parse(text.toStdString());
      if (!state || !state->is_object()) return;
      ++messages;
      // A record of the backend's own says so by its "error" or, for a lost link, its artist.
      error = json::getBool(*state, "error", false) || json::getString(*state, "artist") == "ERROR";
      title = json::getString(*state, "title");
    });
    socket.open(QUrl("ws://127.0.0.1:6123/events/"));
  }
};

// The pid of the process listening on the port, from ss.
pid_t listenerPid(int port) {
  QProcess ss;
  ss.start("ss", {"-Hltnp", QString("sport = :%1").arg(port)});
  ss.waitForFinished(5000);
  const auto match = QRegularExpression("pid=(\\d+)").match(QString::fromUtf8(ss.readAllStandardOutput()));
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

bool nextAndWaitForNewTitle(Page& commander, Page& observer) {
  const std::string before = observer.title;
  commander.socket.sendTextMessage(R"({"cmd":"next"})");
  return test::waitFor([&] { return !observer.error && !observer.title.empty() && observer.title != before; }, 10000);
}

// A user's pace: each Next comes a while (pauses from minPauseMs to maxPauseMs) after the last new title
// was seen. Prints the median, p90 and max of the times to the new title under the label.
void timeNexts(Page& commander, Page& observer, int rounds, int minPauseMs, int maxPauseMs, unsigned seed,
               const char* label) {
  std::mt19937 pace(seed);
  std::uniform_int_distribution<int> pauseMs(minPauseMs, maxPauseMs);
  std::vector<double> latencies;
  for (int i = 0; i < rounds; ++i) {
    test::waitFor([] { return false; }, pauseMs(pace));
    const auto start = Clock::now();
    if (nextAndWaitForNewTitle(commander, observer)) latencies.push_back(millisSince(start));
  }
  if (!latencies.empty())
    std::printf("%s (%d-%d ms apart): median %.0f ms, p90 %.0f ms, max %.0f ms (%zu of %d rounds)\n", label, minPauseMs,
                maxPauseMs, percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0),
                latencies.size(), rounds);
  std::fflush(stdout);
}

}  // namespace

int runRemotesBench(const QString& executable, int rounds, int coverChanges, int freezes) {
  // Every song carries a cover of 13.5 MB, embedded as a user's ripped albums often have them.
  test::MpdServer::Options mpdOptions;
  mpdOptions.bigPictureBytes = 13'500'000;
  mpdOptions.bigPictureSongs = 4;
  test::MpdServer mpd(mpdOptions);
  if (!mpd.ok()) {
    std::fprintf(stderr, "mpd fixture: %s\n", mpd.error().c_str());
    return 1;
  }
  for (int i = 0; i < mpdOptions.bigPictureSongs; ++i)
    mpd.mpc({"add", QString::fromStdString(test::MpdServer::bigPictureFile(i))});
  mpd.mpc({"repeat", "on"});
  mpd.mpc({"play"});

  ProgramProcess program(executable, Json{{"webServer", true}, {"player", "mpd"}, {"mpdPort", mpd.port()}});
  HttpClient http(2000);
  // The pages connect once the program serves them, as a user's would.
  test::waitFor([&] { return http.get("http://127.0.0.1:6123/api/").ok(); }, 20000);
  Page commander, observer;
  if (!test::waitFor([&] { return commander.messages > 0 && observer.messages > 0 && !observer.error; }, 20000)) {
    std::fprintf(stderr, "the pages never saw the player's state\n");
    return 1;
  }

  // A user pressing Next 300 ms after each new title showed.
  timeNexts(commander, observer, rounds, 300, 300, 17,
            "page's next to another page's new title (real mpd, 13.5 MB covers)");

  std::printf("before the cover changes: %ld KB resident, %ld threads\n", program.residentKb(), program.threads());
  long after100 = -1;
  std::vector<double> backToBack;
  for (int i = 1; i <= coverChanges; ++i) {
    const auto start = Clock::now();
    if (nextAndWaitForNewTitle(commander, observer))
      backToBack.push_back(millisSince(start));
    else
      std::fprintf(stderr, "change %d: no new title\n", i);
    // As the page does: the cover of the new song.
    http.get("http://127.0.0.1:6123/artwork.png");
    if (i % 100 == 0) {
      const long kb = program.residentKb();
      if (i == 100) after100 = kb;
      std::printf("after %d cover changes: %ld KB resident, %ld threads\n", i, kb, program.threads());
      std::fflush(stdout);
    }
  }
  if (!backToBack.empty())
    std::printf("the same, back to back during the cover changes: median %.0f ms, p90 %.0f ms\n",
                percentile(backToBack, 0.5), percentile(backToBack, 0.9));
  if (coverChanges >= 100)
    std::printf("resident growth from change 100 to %d: %ld KB\n", coverChanges, program.residentKb() - after100);

  const pid_t mpdPid = listenerPid(mpd.port());
  for (int i = 0; i < freezes && mpdPid > 0; ++i) {
    test::waitFor([&] { return !observer.error; }, 10000);
    // Stopped at a moment of the new song's cover transfer.
    nextAndWaitForNewTitle(commander, observer);
    const int offsetMs = (i * 97) % 500;
    const auto changed = Clock::now();
    test::waitFor([&] { return millisSince(changed) >= offsetMs; }, offsetMs);
    const auto start = Clock::now();
    ::kill(mpdPid, SIGSTOP);
    const bool shown = test::waitFor([&] { return observer.error; }, 60000);
    const double ms = millisSince(start);
    ::kill(mpdPid, SIGCONT);
    if (shown)
      std::printf("SIGSTOP of mpd %d ms after a song change to an error in the state message: %.0f ms\n", offsetMs, ms);
    else
      std::printf("SIGSTOP of mpd: no error in the state message within 60 s\n");
    test::waitFor([&] { return !observer.error; }, 20000);
  }
  return 0;
}

int runPlayerInstance(const QString& executable, const QString& pidFile) {
  test::MpdServer mpd;
  if (!mpd.ok()) {
    std::fprintf(stderr, "mpd fixture: %s\n", mpd.error().c_str());
    return 1;
  }
  // Several songs, so that a next shows a new title; they are short ones: without repeat the other
  // instance has no song once they ended.
  for (const auto& song : test::MpdServer::songs()) mpd.mpc({"add", song.file});
  mpd.mpc({"repeat", "on"});
  mpd.mpc({"play"});
  ProgramProcess program(executable, Json{{"webServer", true}, {"player", "mpd"}, {"mpdPort", mpd.port()}});
  {
    QFile file(pidFile);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QByteArray::number(program.pid()));
  }
  test::waitFor([&] { return !QFile::exists(pidFile); }, 15 * 60 * 1000);
  return 0;
}

int runInstanceFreezes(const QString& executable, const std::string& host, const QString& pidFile, int freezes,
                       int commands) {
  if (!test::waitFor([&] { return QFile::exists(pidFile); }, 60000)) return 1;
  QFile file(pidFile);
  file.open(QIODevice::ReadOnly);
  const pid_t playerPid = static_cast<pid_t>(file.readAll().toLongLong());
  ProgramProcess program(executable, Json{{"webServer", true}, {"player", "remote-" + host}});
  HttpClient http(2000);
  test::waitFor([&] { return http.get("http://127.0.0.1:6123/api/").ok(); }, 20000);
  Page page;
  if (!test::waitFor([&] { return !page.error && !page.title.empty(); }, 90000)) {
    std::fprintf(stderr, "the other instance's song never showed\n");
    QFile::remove(pidFile);
    return 1;
  }
  // A page of this instance commands the other one; the same page sees the new title come back.
  timeNexts(page, page, commands, 300, 1000, 23,
            "a page's next through this instance to the other instance's new title");
  for (int i = 0; i < freezes; ++i) {
    if (!test::waitFor([&] { return !page.error && !page.title.empty(); }, 90000)) {
      std::fprintf(stderr, "the other instance's song never showed\n");
      break;
    }
    const auto start = Clock::now();
    ::kill(playerPid, SIGSTOP);
    const bool shown = test::waitFor([&] { return page.error; }, 60000);
    const double ms = millisSince(start);
    const auto resumed = Clock::now();
    ::kill(playerPid, SIGCONT);
    if (shown)
      std::printf("SIGSTOP of the other instance to an error in the state message: %.0f ms\n", ms);
    else
      std::printf("SIGSTOP of the other instance: no error in the state message within 60 s\n");
    if (test::waitFor([&] { return !page.error && !page.title.empty(); }, 90000))
      std::printf("SIGCONT of the other instance to its song in the state message: %.0f ms\n", millisSince(resumed));
    else
      std::printf("SIGCONT of the other instance: its song not back within 90 s\n");
    std::fflush(stdout);
  }
  QFile::remove(pidFile);
  return 0;
}

}  // namespace brelvox::bench
