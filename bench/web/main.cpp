// The web server as the program runs it, for the benchmarks in this folder (see README.md). Prints
// "PORT <n>" once listening; a command message {"cmd":"next"} on the event websocket makes it
// broadcast the state message to every client, as a poll pass does. Ends when standard input closes,
// printing "STOPPED <ms>", the time the server took to stop.
#include <chrono>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "app/Application.h"
#include "app/web/WebServer.h"
#include "platform/json/Settings.h"

using namespace brelvox;

namespace {

Json benchState() {
  return Json{{"artist", "The Benchmark Ensemble"}, {"title", "Broadcast Number Two Hundred"},
              {"playerState", 1},                  {"duration", 245},
              {"position", 118},                   {"volume", 64},
              {"repeat", false},                   {"shuffle", true},
              {"lastStateFetch", 1700000000000},   {"timeProgress", "01:58 / 04:05"},
              {"fadeDirection", 0},                {"player", "mpd"},
              {"host", "benchhost"}};
}

// Just enough of the application: "next" stands for a poll pass that broadcasts the state.
class BenchApplication : public Application {
 public:
  WebServer* server = nullptr;
  PlayerState state = std::make_shared<const Json>(benchState());

  void selectPlayer(const std::string&) override {}
  std::string hostname() const override { return "benchhost"; }
  Settings& settings() override { return settings_; }
  PlayerPtr currentPlayer() const override { return nullptr; }
  bool isRunning() const override { return true; }
  void browseTo(const std::string&) override {}
  void configure(QWidget*) override {}
  void enqueue(const TrackPtr&) override {}
  Artwork getArtwork() override { return nullptr; }
  PlayerState getPlayerState() override { return state; }
  void next() override { server->broadcastJSONObject(*state); }
  void pause() override {}
  void play() override {}
  void previous() override {}
  TrackList searchLibrary(const std::string&) override { return {}; }
  void setRepeat(bool) override {}
  void setShuffle(bool) override {}
  void setVolume(int) override {}

 private:
  Settings settings_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  BenchApplication application;
  WebServer server(application, 0);
  application.server = &server;
  server.setLastState(application.state);
  server.setState(true);
  if (!server.isRunning()) return 1;
  std::cout << "PORT " << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  auto stopping = std::chrono::steady_clock::now();
  server.setState(false);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
  std::cout << "STOPPED " << took << " ms" << std::endl;
  return 0;
}
