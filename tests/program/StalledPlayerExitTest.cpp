// The program with an MPD server that stops answering in the middle of an exchange: the web remote
// keeps answering, and the program still ends at once.
#include <atomic>
#include <chrono>
#include <csignal>

#include <QTemporaryDir>

#include <gmock/gmock.h>

#include "platform/json/JsonFile.h"
#include "program/ProgramRun.h"
#include "support/MpdFakeServer.h"
#include "support/WebTestClient.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

constexpr int kPort = 6123;
// What "at once" allows on a busy machine: half the 5-second exchange deadline that an answer or an
// exit waiting on the stalled player would take.
constexpr int64_t kAtOnceMs = 2500;

std::string statusReply() {
  return MpdFakeServer::reply({"volume: 50", "repeat: 0", "random: 0", "state: play", "time: 65:210", "elapsed: 65.0"});
}

std::string songReply() { return MpdFakeServer::reply({"file: a.flac", "Artist: Nina", "Title: Song", "Time: 210"}); }

// Answers status and currentsong; what the case names stalls or trickles.
MpdFakeServer::Script hostileScript(const std::function<bool(const std::string&, FakeMpdPeer&)>& hostile) {
  // hostile sees each line first. When it returns true it has dealt with the line and no ordinary
  // reply follows; when it returns false the line gets its normal answer below.
  return [hostile](FakeMpdPeer& peer) {
    peer.greet();
    while (auto line = peer.readLine()) {
      if (hostile(*line, peer)) continue;
      if (line->rfind("status", 0) == 0)
        peer.send(statusReply());
      else if (line->rfind("currentsong", 0) == 0)
        peer.send(songReply());
      else
        peer.send("OK\n");
    }
  };
}

// Measured on the steady clock, so a change of the system time during f cannot distort the result.
int64_t millisFor(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class StalledPlayerExitTest : public ::testing::Test {
 protected:
  void startWith(MpdFakeServer& mpd) {
    Json settings = {{"player", "mpd"},      {"mpdServer", "127.0.0.1"}, {"mpdPort", mpd.port()},
                     {"webServer", true},    {"zephlink", false},        {"ombrixProtocol", false}};
    // The settings must be on disk before the program starts, as it is pointed at the fake server
    // only through them.
    ASSERT_TRUE(saveJSONObject(home.filePath(".brelvox-settings.json").toStdString(), settings));
    run = std::make_unique<ProgramRun>(home.path());
    ASSERT_TRUE(run->waitForOutput("Centered Window")) << run->output();
    // The artist comes from songReply, so seeing it in the API proves that one whole exchange with
    // the server has succeeded before a case starts to disturb it.
    ASSERT_TRUE(waitFor([] { return rawGet(kPort, "/api/").body.find("\"Nina\"") != std::string::npos; }, 20000))
        << run->output();
  }

  void expectApiAnswersAtOnce() {
    RawHttpReply reply;
    const int64_t ms = millisFor([&] { reply = rawGet(kPort, "/api/"); });
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(ms, kAtOnceMs);
  }

  void expectQuickExit() {
    const int64_t ms = run->millisToEndAfter(SIGTERM);
    ASSERT_GE(ms, 0) << run->output();
    EXPECT_LT(ms, kAtOnceMs) << run->output();
    EXPECT_EQ(run->exitCode(), 0);
  }

  QTemporaryDir home;
  std::unique_ptr<ProgramRun> run;
};

TEST_F(StalledPlayerExitTest, AVolumeCommandToAServerThatNeverAnswersItHoldsNeitherTheRemoteNorTheExit) {
  std::atomic<bool> stalled{false};
  MpdFakeServer mpd({hostileScript([&](const std::string& line, FakeMpdPeer& peer) {
    if (line.rfind("setvol", 0) != 0) return false;
    stalled = true;
    peer.stall();
    return true;
  })});
  startWith(mpd);
  WebSocketTestClient remote;
  ASSERT_TRUE(remote.connect(kPort));
  ASSERT_TRUE(remote.sendText(R"({"volume":30})"));
  ASSERT_TRUE(waitFor([&] { return stalled.load(); }, 10000)) << run->output();
  expectApiAnswersAtOnce();
  ASSERT_EQ(rawGet(kPort, "/api/next/").status, 200) << "a command behind the stalled one is taken, not waited on";
  expectApiAnswersAtOnce();
  expectQuickExit();
}

TEST_F(StalledPlayerExitTest, AStatusThatTricklesInHoldsNeitherTheRemoteNorTheExit) {
  std::atomic<int> statuses{0};
  MpdFakeServer mpd({hostileScript([&](const std::string& line, FakeMpdPeer& peer) {
    // The first answers come whole, so the program starts with a state; then one byte every 2 s.
    if (line.rfind("status", 0) != 0 || ++statuses <= 3) return false;
    peer.drip(statusReply(), 2000);
    return true;
  })});
  startWith(mpd);
  ASSERT_TRUE(waitFor([&] { return statuses > 3; }, 10000)) << run->output();
  WebSocketTestClient remote;
  ASSERT_TRUE(remote.connect(kPort));
  ASSERT_TRUE(remote.sendText(R"({"volume":30})"));
  expectApiAnswersAtOnce();
  expectQuickExit();
}

}  // namespace
}  // namespace brelvox::test
