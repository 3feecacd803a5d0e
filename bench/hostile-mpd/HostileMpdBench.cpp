// Resident memory of the MPD backend before, during and after hostile replies: a 600 MB line,
// "size: 999999999999" with endless chunks, one "binary" chunk of 10^15 bytes; and, for comparison,
// the largest replies the caps let through (a 64 MiB cover, a text reply just under 16 MiB). Prints,
// for each, the peak and the resident memory after it against the start. After a hostile reply memory
// must come back to within 20 MB of where it was before it (the exit status says whether it did). The servers run in a child process, so only the backend's memory counts;
// every case runs twice, so memory kept for reuse shows apart from memory that keeps growing.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/mpd/MPDRemote.h"
#include "platform/json/Settings.h"
#include "platform/threads/TaskRunner.h"
#include "support/MpdFakeServer.h"

namespace {

using brelvox::MPDRemote;
using brelvox::test::FakeMpdPeer;
using brelvox::test::MpdFakeServer;

// One field of /proc/self/status in MB.
double statusMb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long kb = 0;
    if (key == field + ":" && in >> kb) return kb / 1024.0;
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

double residentMb() { return statusMb("VmRSS"); }

// Resets the peak so that each case shows its own.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string kPiece(64 * 1024, 'x');

// Answers the connection's "status", then treats every other command with hostile(peer, command).
MpdFakeServer::Script serving(std::function<void(FakeMpdPeer&, const std::string&)> hostile) {
  return [hostile = std::move(hostile)](FakeMpdPeer& peer) {
    peer.greet();
    while (auto line = peer.readLine()) {
      if (*line == "status")
        peer.send(MpdFakeServer::reply({"volume: 5", "state: play"}));
      else
        hostile(peer, *line);
    }
  };
}

struct Case {
  const char* name;
  bool hostile;  // only these must give their memory back; the others show what the caps let through
  std::function<void(FakeMpdPeer&, const std::string&)> server;
  std::function<void(MPDRemote&)> client;
};

}  // namespace

int main(int argc, char** argv) {
  int64_t now = 1'000'000;
  std::string bigReply;
  const Case cases[] = {
      {"600 MB line", true,
       [](FakeMpdPeer& p, const std::string&) {
         p.send("Title: ");
         p.flood(kPiece, 9600);
       },
       [&](MPDRemote& r) {
         now += 1000;
         r.getPlayerState();
       }},
      {"size 999999999999, endless chunks", true,
       [](FakeMpdPeer& p, const std::string&) {
         for (;;) {
           if (!p.send("size: 999999999999\nbinary: 65536\n") || !p.send(kPiece) || !p.send("\nOK\n")) return;
         }
       },
       [](MPDRemote& r) { r.loadArtworkBlocking("hostile.flac"); }},
      {"binary 10^15", true,
       [](FakeMpdPeer& p, const std::string&) {
         p.send("binary: 1000000000000000\n");
         p.flood(kPiece, 16'000'000);
       },
       [](MPDRemote& r) { r.loadArtworkBlocking("hostile.flac"); }},
      {"a 64 MiB cover (at the cap)", false,
       [](FakeMpdPeer& p, const std::string& request) {
         const std::string chunk(8192, 'c');
         if (request.starts_with("readpicture")) p.send(MpdFakeServer::binaryChunk(64 << 20, chunk));
         else p.send("OK\n");
       },
       [](MPDRemote& r) { r.loadArtworkBlocking("big.flac"); }},
      {"a 15 MiB search reply", false,
       [&](FakeMpdPeer& p, const std::string& request) { p.send(request.starts_with("search title") ? bigReply : "OK\n"); },
       [](MPDRemote& r) { r.searchLibrary("t"); }},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];

  // The child serves every case on a port of its own and tells the ports through a pipe.
  int ports[2];
  if (::pipe(ports) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    for (int i = 0; bigReply.size() < (15u << 20); ++i)
      bigReply += "file: f" + std::to_string(i) + ".flac\nTitle: " + std::string(200, 't') + "\n";
    bigReply += "OK\n";
    std::vector<std::unique_ptr<MpdFakeServer>> servers;
    for (const auto& c : cases) {
      servers.push_back(std::make_unique<MpdFakeServer>(std::vector<MpdFakeServer::Script>{serving(c.server)}));
      const int port = servers.back()->port();
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(2);
    }
    ::pause();  // until the parent ends it
    ::_exit(0);
  }
  std::vector<int> port(kCases);
  for (auto& p : port)
    if (::read(ports[0], &p, sizeof p) != sizeof p) return 2;

  QCoreApplication app(argc, argv);
  const double start = residentMb();
  std::printf("start: %.1f MB resident\n", start);
  double worst = 0;
  for (int round = 1; round <= 2; ++round) {
    for (size_t i = 0; i < kCases; ++i) {
      brelvox::Settings settings(brelvox::Json{{"mpdServer", "127.0.0.1"}, {"mpdPort", port[i]}});
      const double before = residentMb();
      {
        auto remote = std::make_shared<MPDRemote>(settings, [&now] { return now; });
        resetPeak();
        cases[i].client(*remote);
        brelvox::TaskRunner::shared().waitIdle(30'000);
      }
      const double after = residentMb();
      if (cases[i].hostile) worst = std::max(worst, after - before);
      std::printf("%d %-36s before %5.1f MB, peak %6.1f MB, after %5.1f MB (%+.1f MB; %+.1f MB against the start)\n",
                  round, cases[i].name, before, statusMb("VmHWM"), after, after - before, after - start);
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf("largest growth kept after a hostile reply: %+.1f MB (%s 20 MB)\n", worst,
              worst <= 20 ? "within" : "OVER");
  return worst <= 20 ? 0 : 1;
}
