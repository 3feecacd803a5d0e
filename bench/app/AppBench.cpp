// What a user meets: the program's start-up to its first true state against a real MPD, its idle cost
// with 0 and with 50 web remotes connected, and the fade's timing. Uses port 6123, as the program does.
// Run: bench_app [idle seconds] [start-up runs]
//      bench_app remotes [next rounds] [cover changes] [mpd freezes]   (see RemotesBench.h)
//      bench_app player-instance <pid file>; bench_app instance-freezes <host> <pid file> [freezes] [commands]
//      (both run by bench/app/instance-freeze.sh)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include "ProgramProcess.h"
#include "RemotesBench.h"
#include "app/Brelvox.h"
#include "platform/net/HttpClient.h"
#include "support/FakePlayer.h"
#include "support/MpdServer.h"
#include "support/Wait.h"

using namespace brelvox;

namespace {

constexpr const char* kStateAddress = "http://127.0.0.1:6123/api/";

// Takes its list by value, so sorting leaves the caller's order alone. The list must not be empty.
// An even count averages the two middle values: 10, 20, 30, 40 gives (20 + 30) / 2 = 25.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Json mpdSettings(int port) { return Json{{"webServer", true}, {"player", "mpd"}, {"mpdPort", port}}; }

// The web remote's answer is the playing song's record, not an error record or null.
bool showsSong(const HttpClient& http, const std::string& title) {
  // A failed request counts as "not yet", so callers can poll from before the program listens.
  auto reply = http.get(kStateAddress);
  if (!reply.ok()) return false;
  auto state = json::parse(reply.body);
  return state && state->is_object() && !state->contains("error") && json::getString(*state, "title") == title;
}

// The clock starts before the process is created, so launching counts too. Each run gets a new
// ProgramProcess, whose destructor waits for the exit before the next run needs port 6123. Returns
// -1 if the song never showed.
double startupMillis(const QString& executable, int mpdPort, const std::string& title) {
  QElapsedTimer timer;
  timer.start();
  bench::ProgramProcess program(executable, mpdSettings(mpdPort));
  HttpClient http(200);
  // Ends early when the program exits, rather than polling a dead process for the full 20 s.
  while (timer.elapsed() < 20000 && program.running()) {
    if (showsSong(http, title)) return static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // The pause limits the load polling adds; it also adds up to about 2 ms to the result.
    QThread::msleep(2);
  }
  return -1;
}

// The program's share of one core while idle for the given time, events of this process handled
// meanwhile (the remotes' websockets read what the program pushes).
double idlePercent(const bench::ProgramProcess& program, int seconds) {
  // The condition is never true, so this only handles events for 2 s and keeps the tail of
  // start-up or of new connections out of the measurement.
  test::waitFor([] { return false; }, 2000);
  const double before = program.cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  test::waitFor([] { return false; }, seconds * 1000);
  // Divides by the time really passed, since the wait may overrun. For example, 0.15 s of
  // processor time over 30 s is 0.5 %.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (program.cpuSeconds() - before) / wall;
}

// Runs the player window inside this process with a fake player that reports volume 100 and
// playing. The web server is off, so no port is needed. Three rounds each time a pause until the
// fade direction is back at 0, then play again untimed.
void fadeTimings() {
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
  test::waitFor([&] { return app.preFadeSliderValue() == 100; }, 10000);
  for (int run = 0; run < 3; ++run) {
    player->update({{"volume", 100}});
    // Every round must start at full volume with no fade left over from the previous play, or the
    // times would not compare.
    test::waitFor([&] { return app.preFadeSliderValue() == 100 && app.fadeDirection() == 0 && !app.isFaded(); }, 10000);
    auto start = std::chrono::steady_clock::now();
    app.pause();
    // Lets the hub finish the pause first; a direction still 0 from before it could end the next
    // wait at once.
    app.hub().waitIdle(1000);
    test::waitFor([&] { return app.fadeDirection() == 0; }, 20000);
    double fadeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("fade-out from 100: %.0f ms\n", fadeMs);
    app.play();
    app.hub().waitIdle(1000);
    test::waitFor([&] { return app.fadeDirection() == 0; }, 20000);
  }
  // The setter is static, so the fake player is taken out again before this function's objects go.
  Brelvox::setMusicPlayerRemote(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString executable = QCoreApplication::applicationDirPath() + "/../src/brelvox";
  // The modes named by a word branch off before the MPD fixture below is started; each brings what
  // it needs.
  if (argc > 1 && std::string(argv[1]) == "remotes")
    return bench::runRemotesBench(executable, argc > 2 ? std::atoi(argv[2]) : 50, argc > 3 ? std::atoi(argv[3]) : 1000,
                                  argc > 4 ? std::atoi(argv[4]) : 3);
  if (argc > 2 && std::string(argv[1]) == "player-instance") return bench::runPlayerInstance(executable, argv[2]);
  if (argc > 3 && std::string(argv[1]) == "instance-freezes")
    return bench::runInstanceFreezes(executable, argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 3,
                                     argc > 5 ? std::atoi(argv[5]) : 30);
  // Without a mode word the arguments are numbers: "10 3" means 10 s idle and 3 start-ups. Text
  // that is no number becomes 0, and 0 start-ups ends in the error exit below.
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int startupRuns = argc > 2 ? std::atoi(argv[2]) : 9;

  test::MpdServer mpd;
  if (!mpd.ok()) {
    std::fprintf(stderr, "mpd fixture: %s\n", mpd.error().c_str());
    return 1;
  }
  mpd.mpc({"add", test::MpdServer::kEmbedded});
  mpd.mpc({"play"});
  // The awaited title comes from the first listed song, so that entry must stay the song added
  // above.
  const std::string title = test::MpdServer::songs().front().title;

  std::vector<double> startups;
  for (int i = 0; i < startupRuns; ++i)
    if (double ms = startupMillis(executable, mpd.port(), title); ms >= 0) startups.push_back(ms);
  // Failed runs were left out, so the list can be empty; the median and the extremes below need at
  // least one value.
  if (startups.empty()) {
    std::fprintf(stderr, "the program never showed the playing song\n");
    return 1;
  }
  std::printf("start-up to first true state (real mpd): median %.0f ms, min %.0f ms, max %.0f ms (%zu of %d runs)\n",
              median(startups), *std::min_element(startups.begin(), startups.end()),
              *std::max_element(startups.begin(), startups.end()), startups.size(), startupRuns);

  {
    bench::ProgramProcess program(executable, mpdSettings(mpd.port()));
    HttpClient http(200);
    test::waitFor([&] { return showsSong(http, title); }, 20000);
    std::printf("idle, 0 web remotes: %.2f%% of one core over %d s; resident %ld KB; %ld threads\n",
                idlePercent(program, idleSeconds), idleSeconds, program.residentKb(), program.threads());
    std::vector<std::unique_ptr<QWebSocket>> remotes;
    std::set<QWebSocket*> greeted;
    for (int i = 0; i < 50; ++i) {
      auto socket = std::make_unique<QWebSocket>();
      QWebSocket* raw = socket.get();
      // A set, because a remote may receive many messages but must count once.
      QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [raw, &greeted] { greeted.insert(raw); });
      socket->open(QUrl("ws://127.0.0.1:6123/events/"));
      remotes.push_back(std::move(socket));
    }
    // Too few remotes only cause a warning; the line printed next carries the real number.
    if (!test::waitFor([&] { return greeted.size() == 50; }, 20000))
      std::fprintf(stderr, "only %zu of 50 web remotes were welcomed\n", greeted.size());
    std::printf("idle, %zu web remotes: %.2f%% of one core over %d s; resident %ld KB; %ld threads\n", greeted.size(),
                idlePercent(program, idleSeconds), idleSeconds, program.residentKb(), program.threads());
    for (auto& socket : remotes) socket->close();
    // Gives the event loop time to send the closes before the program is ended at the end of this
    // block.
    test::waitFor([] { return false; }, 500);
  }

  fadeTimings();
  return 0;
}
