// The program's web remote while hostile and careless clients from other loopback addresses hold it:
// an honest remote from 127.0.0.2 must still get /api/ and a state from the event websocket soon, and
// then one every second. Margins are wide for a busy machine; no attack may stop the states.
#include <csignal>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/json/JsonFile.h"
#include "program/ProgramRun.h"
#include "support/HostileClients.h"
#include "support/MpdFakeServer.h"
#include "support/WebTestClient.h"

namespace brelvox::test {
namespace {

constexpr int kPort = 6123;
const std::string kHonest = "127.0.0.2";
// What a busy machine may add to the second between two states.
constexpr int kStateGapMs = 3000;

// An mpd that plays one song forever, its title titleBytes long.
MpdFakeServer::Script playing(size_t titleBytes) {
  return [titleBytes](FakeMpdPeer& peer) {
    peer.greet();
    const std::string title(titleBytes, 't');
    peer.answer([&](const std::string& line) {
      if (line.starts_with("status"))
        return MpdFakeServer::reply({"volume: 40", "state: play", "repeat: 0", "random: 0", "elapsed: 1.0",
                                     "duration: 100.0"});
      if (line.starts_with("currentsong")) return MpdFakeServer::reply({"file: a.flac", "Artist: A", "Title: " + title});
      return MpdFakeServer::reply({});
    });
  };
}

class BesiegedProgram {
 public:
  explicit BesiegedProgram(size_t titleBytes) : mpd_({playing(titleBytes)}) {
    raiseOpenFileLimit();
    Json settings = {{"player", "mpd"},         {"mpdServer", "127.0.0.1"}, {"mpdPort", mpd_.port()},
                     {"ombrixProtocol", false}, {"zephlink", false},        {"webServer", true}};
    saveJSONObject(home_.filePath(".brelvox-settings.json").toStdString(), settings);
    run_ = std::make_unique<ProgramRun>(home_.path());
    up_ = waitFor([] { return rawHttpFrom(kHonest, kPort, "GET", "/api/", {}, {}, 2000).status == 200; }, 30000);
  }
  ~BesiegedProgram() {
    if (run_->pid() > 0) run_->millisToEndAfter(SIGTERM);
  }
  bool up() const { return up_; }
  ProgramRun& run() { return *run_; }

 private:
  QTemporaryDir home_;
  MpdFakeServer mpd_;
  std::unique_ptr<ProgramRun> run_;
  bool up_ = false;
};

// /api/ answered, a websocket welcomed, and then states that keep coming.
::testing::AssertionResult servesTheHonestRemote(int states = 5) {
  int status = rawHttpFrom(kHonest, kPort, "GET", "/api/", {}, {}, kStateGapMs).status;
  if (status != 200) return ::testing::AssertionFailure() << "GET /api/ answered " << status;
  WebSocketTestClient remote(kHonest);
  if (!remote.connect(kPort, "/events/", kStateGapMs)) return ::testing::AssertionFailure() << "no websocket";
  for (int i = 0; i <= states; ++i)
    if (!remote.receiveText(kStateGapMs))
      return ::testing::AssertionFailure() << "message " << i << " did not come within " << kStateGapMs << " ms";
  return ::testing::AssertionSuccess();
}

struct Attack {
  const char* name;
  size_t titleBytes;  // of the state every remote gets
  void (*start)(Siege&);
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

const Attack kAttacks[] = {
    {"IdleWebSocketsFromSixAddresses", 10,
     [](Siege& s) {
       s.open(loopbackAddresses(10, 6), 60, kPort, upgradeRequest("/events/", kPort));
       s.awaitUpgrades(5000);
     }},
    {"SilentSocketsFromTwentyAddresses", 10, [](Siege& s) { s.open(loopbackAddresses(10, 20), 45, kPort); }},
    {"WebSocketsThatNeverReadABigState", 900 * 1000,
     [](Siege& s) {
       s.open({loopbackAddress(10)}, 8, kPort, upgradeRequest("/events/", kPort), 4096);
       s.awaitUpgrades(5000);
     }},
    {"PingsWhosePongsAreNeverRead", 10,
     [](Siege& s) {
       s.open({loopbackAddress(10)}, 6, kPort, upgradeRequest("/events/", kPort), 4096);
       s.awaitUpgrades(5000);
       s.flood(maskedFrame(0x9, std::string(125, 'p')));
       s.waitFlooded(20 << 20, 10000);
     }},
};

class HostileRemotes : public ::testing::TestWithParam<Attack> {};

TEST_P(HostileRemotes, TheHonestRemoteKeepsGettingStates) {
  BesiegedProgram program(GetParam().titleBytes);
  ASSERT_TRUE(program.up()) << program.run().output();
  Siege siege;
  GetParam().start(siege);
  EXPECT_TRUE(servesTheHonestRemote(8));
  // And still, once the attackers have been there a while.
  EXPECT_TRUE(servesTheHonestRemote(3));
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileRemotes, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

// What a newcomer of another address gets while the server is full: /api/ and a welcome, every time,
// each within a second and as much again for a busy machine (a locked-out newcomer gets 503).
::testing::AssertionResult servesANewcomerSoon(int times) {
  constexpr int kSoonMs = 2000;
  for (int i = 0; i < times; ++i) {
    int status = rawHttpFrom(kHonest, kPort, "GET", "/api/", {}, {}, kSoonMs).status;
    if (status != 200) return ::testing::AssertionFailure() << "round " << i << ": GET /api/ answered " << status;
    WebSocketTestClient remote(kHonest);
    if (!remote.connect(kPort, "/events/", kSoonMs) || !remote.receiveText(kSoonMs))
      return ::testing::AssertionFailure() << "round " << i << ": no welcome in time";
  }
  return ::testing::AssertionSuccess();
}

TEST(FullServer, IdleWebSocketsUnderEachAddressesShareLeaveAnotherAddressServed) {
  BesiegedProgram program(10);
  ASSERT_TRUE(program.up()) << program.run().output();
  Siege siege;
  // 17 x 64 = 1,088: past the total of 1,000, each address under the 64 it may hold.
  siege.open(loopbackAddresses(10, 17), 64, kPort, upgradeRequest("/events/", kPort));
  EXPECT_GE(siege.awaitUpgrades(30000), 900);
  EXPECT_TRUE(servesANewcomerSoon(5));
}

TEST(HalfSentBodies, AreRefusedFromTheHeadAndCostTheProgramNoMemory) {
  BesiegedProgram program(10);
  ASSERT_TRUE(program.up()) << program.run().output();
  const int64_t before = residentKbOf(program.run().pid());
  Siege siege;
  const std::string head = "POST /api/ HTTP/1.1\r\nHost: 127.0.0.1:6123\r\nContent-Length: 16777216\r\n\r\n";
  siege.open({loopbackAddress(10)}, 32, kPort, head);
  siege.sendToAll(std::string(8 << 20, 'b'), 3000);
  const int64_t after = residentKbOf(program.run().pid());
  EXPECT_LT(after - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(rawHttpFrom(kHonest, kPort, "POST", "/api/", {}, "x", kStateGapMs).status, 413);
  EXPECT_TRUE(servesTheHonestRemote(2));
}

TEST(CostlyRemoteMessages, AreRefusedOrHandledCheaplyAndTheProgramStillEndsAtOnce) {
  BesiegedProgram program(10);
  ASSERT_TRUE(program.up()) << program.run().output();
  const int64_t cpuBefore = cpuMillisOf(program.run().pid());
  for (const std::string& message : {objectOfKeys(90000), nestedJson(100), "[" + nestedJson(100) + "]"}) {
    WebSocketTestClient attacker(loopbackAddress(10));
    ASSERT_TRUE(attacker.connect(kPort));
    ASSERT_TRUE(attacker.sendText(message));
    // Its own connection is handled in order: the answer to a ping comes after the message.
    ASSERT_TRUE(attacker.sendFrame(0x9, "after"));
    bool answered = false;
    while (auto frame = attacker.receiveFrame(kStateGapMs)) {
      if (frame->opcode == 0xA || frame->opcode == 0x8) {
        answered = true;
        break;
      }
    }
    EXPECT_TRUE(answered || !attacker.connected()) << message.size() << " bytes: no pong and no close";
  }
  EXPECT_TRUE(servesTheHonestRemote(2));
  // A generous bound for a debug build on a busy machine; work that grows with the square of the
  // keys takes minutes.
  EXPECT_LT(cpuMillisOf(program.run().pid()) - cpuBefore, 2000);
  const int64_t endMs = program.run().millisToEndAfter(SIGTERM);
  EXPECT_GE(endMs, 0);
  EXPECT_LT(endMs, 3000) << "the program must end soon after SIGTERM";
}

TEST(RebindingPage, CannotOpenTheEventWebSocket) {
  BesiegedProgram program(10);
  ASSERT_TRUE(program.up()) << program.run().output();
  WebSocketTestClient page(kHonest);
  if (page.connect(kPort, "/events/", kStateGapMs,
                   {"Host: evil.example:6123", "Origin: http://evil.example:6123"})) {
    auto frame = page.receiveFrame(kStateGapMs);
    ASSERT_TRUE(frame) << "neither refused nor closed";
    EXPECT_EQ(frame->opcode, 0x8) << "the page got: " << frame->payload.substr(0, 100);
  }
  // A sandboxed frame of any page says "null"; an extension's or a malformed Origin names no page here.
  for (const char* origin : {"Origin: null", "Origin: chrome-extension://abcdefgh", "Origin: http://127.0.0.2:6123/x"}) {
    WebSocketTestClient framed(kHonest);
    if (!framed.connect(kPort, "/events/", kStateGapMs, {origin, "Host: 127.0.0.2:6123"})) continue;
    auto frame = framed.receiveFrame(kStateGapMs);
    ASSERT_TRUE(frame) << origin << ": neither refused nor closed";
    EXPECT_EQ(frame->opcode, 0x8) << origin << ": the page got " << frame->payload.substr(0, 100);
  }
  WebSocketTestClient ownPage(kHonest);
  ASSERT_TRUE(ownPage.connect(kPort, "/events/", kStateGapMs, {"Origin: http://127.0.0.2:6123", "Host: 127.0.0.2:6123"}));
  EXPECT_TRUE(ownPage.receiveText(kStateGapMs));
}

}  // namespace
}  // namespace brelvox::test
