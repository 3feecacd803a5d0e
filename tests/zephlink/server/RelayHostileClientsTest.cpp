// The relay process while hostile and careless clients from other loopback addresses hold it: two
// honest members from 127.0.0.2 and 127.0.0.3 must still be answered and keep reaching each other.
// Margins are wide for a busy machine.
#include <chrono>

#include <gtest/gtest.h>

#include "support/HostileClients.h"
#include "support/RelayProcess.h"
#include "support/WebTestClient.h"

namespace zephlink::test {
namespace {

using brelvox::test::loopbackAddress;
using brelvox::test::loopbackAddresses;
using brelvox::test::maskedFrame;
using brelvox::test::Siege;
using brelvox::test::upgradeRequest;
using brelvox::test::WebSocketTestClient;

constexpr int kGapMs = 3000;

std::string handshakeText(const std::string& channel, const std::string& properties = "{}") {
  return R"({"__zephlink":{"msgId":"h1","type":"connectionId","channel":")" + channel + R"(","properties":)" +
         properties + "}}";
}

// Reads until a text containing marker arrives; false past the gap or once the connection ends.
bool receivesContaining(WebSocketTestClient& client, const std::string& marker) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGapMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto text = client.receiveText(static_cast<int>(left.count()));
    if (!text) return false;
    if (text->find(marker) != std::string::npos) return true;
  }
}

::testing::AssertionResult joins(WebSocketTestClient& member, int port, const std::string& channel) {
  if (!member.connect(port, "/channel/", kGapMs)) return ::testing::AssertionFailure() << "no websocket";
  member.sendText(handshakeText(channel));
  if (!receivesContaining(member, "\"connectionId\"")) return ::testing::AssertionFailure() << "no handshake answer";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult servesHonestMembers(int port, int roundTrips = 5) {
  WebSocketTestClient a(loopbackAddress(2)), b(loopbackAddress(3));
  if (auto joined = joins(a, port, "honest"); !joined) return joined << " (first member)";
  if (auto joined = joins(b, port, "honest"); !joined) return joined << " (second member)";
  for (int i = 0; i < roundTrips; ++i) {
    std::string marker = "round-" + std::to_string(i);
    a.sendText(R"({"text":")" + marker + "\"}");
    if (!receivesContaining(b, marker)) return ::testing::AssertionFailure() << marker << " did not arrive";
  }
  return ::testing::AssertionSuccess();
}

struct Attack {
  const char* name;
  void (*start)(Siege& members, Siege& senders, int port);
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

const Attack kAttacks[] = {
    {"IdleWebSocketsFromSixAddresses",
     [](Siege& s, Siege&, int port) {
       s.open(loopbackAddresses(10, 6), 60, port, upgradeRequest("/channel/", port));
       s.awaitUpgrades(5000);
     }},
    {"SilentSocketsFromTwentyAddresses", [](Siege& s, Siege&, int port) { s.open(loopbackAddresses(10, 20), 45, port); }},
    {"MembersThatStopReadingBigBroadcasts",
     [](Siege& members, Siege& senders, int port) {
       members.open({loopbackAddress(10)}, 4, port, upgradeRequest("/channel/", port), 4096);
       senders.open({loopbackAddress(11)}, 1, port, upgradeRequest("/channel/", port));
       members.awaitUpgrades(5000);
       senders.awaitUpgrades(5000);
       members.sendToAll(maskedFrame(0x1, handshakeText("flood")));
       senders.sendToAll(maskedFrame(0x1, handshakeText("flood")));
       senders.flood(maskedFrame(0x1, R"({"text":")" + std::string(60 * 1000, 'b') + "\"}"));
       senders.waitFlooded(20 << 20, 10000);
     }},
    {"PingsWhosePongsAreNeverRead",
     [](Siege& s, Siege&, int port) {
       // Members of the honest channel, so its messages are written to them too.
       s.open({loopbackAddress(10)}, 6, port, upgradeRequest("/channel/", port), 4096);
       s.awaitUpgrades(5000);
       s.sendToAll(maskedFrame(0x1, handshakeText("honest")));
       s.flood(maskedFrame(0x9, std::string(125, 'p')));
       s.waitFlooded(20 << 20, 10000);
     }},
};

class RelayUnderAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(RelayUnderAttack, HonestMembersKeepReachingEachOther) {
  brelvox::test::raiseOpenFileLimit();
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  Siege members, senders;
  GetParam().start(members, senders, relay.port());
  EXPECT_TRUE(servesHonestMembers(relay.port(), 8));
  EXPECT_TRUE(servesHonestMembers(relay.port(), 3)) << "once the attackers have been there a while";
}

INSTANTIATE_TEST_SUITE_P(Attacks, RelayUnderAttack, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

// Small or costly inputs, each sent by a member of its own from 127.0.0.10.
struct CostlyInput {
  const char* name;
  bool (*send)(int port);  // whether the relay answered or refused it
};

void PrintTo(const CostlyInput& input, std::ostream* out) { *out << input.name; }

const std::string kDeep = brelvox::test::nestedJson(100);

// A member that joins, sends text, and waits for its own echo sent after it.
bool memberSends(int port, const std::string& text) {
  WebSocketTestClient member(loopbackAddress(10));
  if (!joins(member, port, "deep")) return false;
  member.sendText(text);
  member.sendText(R"({"text":"after","__zephlink":{"echo":true}})");
  return receivesContaining(member, "after") || member.waitClosed(kGapMs);
}

const CostlyInput kCostlyInputs[] = {
    {"DeepHandshakeProperties",
     [](int port) {
       WebSocketTestClient member(loopbackAddress(10));
       if (!member.connect(port, "/channel/", kGapMs)) return false;
       member.sendText(handshakeText("deep", kDeep));
       // Refused as no message at all, the connection is still there for a handshake that is one.
       member.sendText(handshakeText("deep"));
       return receivesContaining(member, "connectionId") || member.waitClosed(kGapMs).has_value();
     }},
    {"DeepBroadcast", [](int port) { return memberSends(port, R"({"x":)" + kDeep + "}"); }},
    {"DeepPropertyChange",
     [](int port) {
       return memberSends(port, R"({"__zephlink":{"type":"propertyChange","updates":[)"
                                R"({"type":"channel","id":"deep","key":"k","new":)" + kDeep + "}]}}");
     }},
    {"DeepSetChannelProperty",
     [](int port) {
       return memberSends(port, R"({"__zephlink":{"request":"setChannelProperty","channel":"deep","key":"k","value":)" +
                                    kDeep + "}}");
     }},
    {"DeepHttpPost",
     [](int port) {
       return brelvox::test::rawHttpFrom(loopbackAddress(10), port, "POST", "/api/post/channel/deep/id/someone",
                                         {"Content-Type: application/json"}, kDeep, kGapMs)
                  .status != 0;
     }},
    {"LongCookieOnAnUpgrade",
     [](int port) {
       WebSocketTestClient member(loopbackAddress(10));
       return member.connect(port, "/channel/", kGapMs, {"Cookie: session=" + std::string(250, 'c')}) ||
              !member.handshakeStatusLine().empty();
     }},
    {"NinetyThousandKeys", [](int port) { return memberSends(port, brelvox::test::objectOfKeys(90000)); }},
};

class RelayCostlyInput : public ::testing::TestWithParam<CostlyInput> {};

TEST_P(RelayCostlyInput, IsHandledCheaplyAndTheRelayStaysUpAndStopsAtOnce) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  const int64_t cpuBefore = brelvox::test::cpuMillisOf(relay.pid());
  EXPECT_TRUE(GetParam().send(relay.port())) << "neither answered nor refused";
  EXPECT_TRUE(servesHonestMembers(relay.port(), 2));
  // Generous for a debug build on a busy machine; work that grows with the square of the input takes
  // minutes.
  EXPECT_LT(brelvox::test::cpuMillisOf(relay.pid()) - cpuBefore, 2000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(relay.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Inputs, RelayCostlyInput, ::testing::ValuesIn(kCostlyInputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zephlink::test
