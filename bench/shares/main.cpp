// What an honest client of another address gets while each attack of a hostile LAN peer holds the
// server: the worst time of its GET /api/ and of its websocket welcome over a number of rounds, and
// the resident memory of this process (the server's) before and under the attack. The web remote runs
// in this process over the recording application; the slow readers of a big answer attack a bare
// server with a 16 MiB streamed route, since no answer of the web remote is that big.
//
//   bench_shares [rounds]     (default 10; run in a network namespace of its own, as root)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "app/web/WebServer.h"
#include "platform/http/HttpServer.h"
#include "support/FakeApplication.h"
#include "support/HostileClients.h"
#include "support/WebTestClient.h"

using namespace brelvox;
using namespace brelvox::test;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kHonest = "127.0.0.2";

long residentKb() { return static_cast<long>(residentKbOf(::getpid())); }

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Worst {
  double api = 0, welcome = 0;
  int failures = 0;
};

Worst measure(int port, int rounds, bool welcome) {
  Worst worst;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (rawHttpFrom(kHonest, port, "GET", "/api/", {}, {}, 10000).status != 200) ++worst.failures;
    worst.api = std::max(worst.api, millisSince(start));
    if (!welcome) continue;
    start = Clock::now();
    WebSocketTestClient remote(kHonest);
    if (!remote.connect(port, "/events/", 10000) || !remote.receiveText(10000)) ++worst.failures;
    worst.welcome = std::max(worst.welcome, millisSince(start));
  }
  return worst;
}

struct Attack {
  const char* name;
  std::function<void(Siege&, int port)> start;
};

// The report's own stream: the server prints a line to standard output for every websocket.
FILE* reportTo = stdout;

void report(const char* name, const Worst& worst, long before, long under, bool welcome) {
  std::fprintf(reportTo, "%-52s  /api/ %8.1f ms  welcome %8s ms  failures %2d  resident %6ld -> %6ld KB\n", name,
               worst.api, welcome ? std::to_string(static_cast<int>(worst.welcome + 0.5)).c_str() : "-", worst.failures,
               before, under);
}

std::string postHead(size_t declared) {
  return "POST /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  reportTo = ::fdopen(::dup(STDOUT_FILENO), "w");
  std::setvbuf(reportTo, nullptr, _IOLBF, 0);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  raiseOpenFileLimit();

  FakeApplication application;
  application.setLastState(Json{{"artist", "Artist"}, {"title", "Title"}, {"playerState", 1}});
  WebServer web(application, 0);
  web.setState(true);
  const int port = web.port();

  const Attack attacks[] = {
      {"none", [](Siege&, int) {}},
      {"idle websockets, 17 addresses x 64",
       [](Siege& s, int p) {
         s.open(loopbackAddresses(10, 17), 64, p, upgradeRequest("/events/", p));
         s.awaitUpgrades(30000);
       }},
      {"silent sockets, 17 addresses x 64", [](Siege& s, int p) { s.open(loopbackAddresses(10, 17), 64, p); }},
      {"half-sent bodies, 32 x 8 MiB of 16 MiB",
       [](Siege& s, int p) {
         s.open({loopbackAddress(10)}, 32, p, postHead(16 << 20));
         s.sendToAll(std::string(8 << 20, 'b'), 3000);
       }},
      {"unfinished messages, 2 addresses x 64 x 1 MB",
       [](Siege& s, int p) {
         s.open(loopbackAddresses(10, 2), 64, p, upgradeRequest("/events/", p));
         s.awaitUpgrades(10000);
         s.sendToAll(maskedFrame(0x1, std::string(1000 * 1000, 'f'), false), 3000);
       }},
      {"empty continuation frames, 4 connections",
       [](Siege& s, int p) {
         s.open({loopbackAddress(10)}, 4, p, upgradeRequest("/events/", p));
         s.awaitUpgrades(5000);
         s.sendToAll(maskedFrame(0x1, "a", false));
         s.flood(maskedFrame(0x0, {}, false));
         s.waitFlooded(64 << 20, 5000);
       }},
  };
  for (const auto& attack : attacks) {
    long before = residentKb();
    Siege siege;
    attack.start(siege, port);
    long under = residentKb();
    Worst worst = measure(port, rounds, true);
    report(attack.name, worst, before, std::max(under, residentKb()), true);
  }
  web.setState(false);

  // Readers of a 16 MiB answer that read nothing, against a bare server.
  HttpServerOptions options;
  options.host = "127.0.0.1";
  HttpServer bare(options);
  bare.mount("/big", [](const HttpServerRequest&, HttpServerResponse& r) {
    auto left = std::make_shared<size_t>(16 << 20);
    r.stream([left](char* into, size_t room) -> std::ptrdiff_t {
      size_t n = std::min(room, *left);
      std::fill(into, into + n, 'b');
      *left -= n;
      return static_cast<std::ptrdiff_t>(n);
    });
  });
  bare.mount("/api/*", [](const HttpServerRequest&, HttpServerResponse& r) { r.write("{}"); });
  bare.start();
  {
    long before = residentKb();
    Siege readers;
    readers.open({loopbackAddress(10)}, 12, bare.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 4096);
    long under = residentKb();
    report("slow readers of a 16 MiB answer, 12 from one address", measure(bare.port(), rounds, false), before, under,
           false);
  }
  bare.stop();
  return 0;
}
