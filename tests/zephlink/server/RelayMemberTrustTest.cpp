// What one member of a relay can and cannot do to the others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/TestSessions.h"
#include "zephlink/server/ZephlinkServerHost.h"
#include "zephlink/server/RelayPeer.h"
#include "zephlink/server/TestRelay.h"

namespace zephlink::test {
namespace {

using brelvox::test::waitFor;

// Puts several hand-driven peers on one relay host and checks how far a member's messages can
// reach: whose name they carry, who holds the collector role, and which channels, sessions and
// blobs they can change. The host runs in the test process, so tests compare what peers receive
// with the relay's own channel objects. Later tests cover which connections may state a forwarded
// address and how connections from one address are limited. Here a message without text counts as
// an empty string.
bool hasText(const ZephlinkMessage& m, const std::string& text) { return m.json().value("text", "") == text; }

class RelayMembers : public TestRelay {
 protected:
  void SetUp() override {
    for (const char* name : {"lobby", "elsewhere", "room3"}) freshChannel(name);
    startRelay(50);
  }

  void join(RelayPeer& peer, const std::string& channel, bool collector = false) {
    ASSERT_TRUE(peer.connect(host->port()));
    ASSERT_TRUE(peer.handshake(channel, Json::object(), std::nullopt, collector));
    // Waits for the relay's own view of membership, because the tests go on to read the channel
    // directly.
    ASSERT_TRUE(waitFor([&] { return ZephlinkChannel::getChannel(channel)->hasMember(peer.id()); }));
  }
};

TEST_F(RelayMembers, AMessageAlwaysNamesTheConnectionItCameFrom) {
  RelayPeer a, b, c;
  join(a, "lobby");
  join(b, "lobby");
  join(c, "lobby");
  // Another member's id, an id nobody has, and no id at all: in each case the relay has to put in
  // a's own.
  for (const std::string& claimed : {b.id(), std::string("madeUpIdX"), std::string()}) {
    SCOPED_TRACE(claimed);
    ZephlinkMessage message;
    message["text"] = "who am I " + claimed;
    if (!claimed.empty()) message.setSourceId(claimed);
    a.send(message);
    auto got = c.next([&](const ZephlinkMessage& m) { return hasText(m, "who am I " + claimed); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getSourceId(), a.id());
  }
  // B hears the message that named B too: the relay no longer takes it for B's own.
  EXPECT_TRUE(b.next([&](const ZephlinkMessage& m) { return hasText(m, "who am I " + b.id()); }));
}

TEST_F(RelayMembers, ASecondCollectorClaimIsRefusedWithAnAnswer) {
  RelayPeer collector, member, claimant;
  join(collector, "lobby", true);
  auto lobby = ZephlinkChannel::getChannel("lobby");
  ASSERT_TRUE(waitFor([&] { return lobby->hasCollector(); }));
  // Kept to show that neither the handshake nor the later request replaces the holder.
  auto held = lobby->getCollector();
  join(member, "lobby");
  // Asks for the role in its handshake. The claim fails but the join does not: the claimant
  // becomes an ordinary member.
  join(claimant, "lobby", true);
  EXPECT_EQ(lobby->getCollector(), held);

  auto request = claimant.request("becomeCollector");
  request.setChannel(std::string("lobby"));
  claimant.send(request);
  auto answer = claimant.response("becomeCollector");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer->findMeta("collector"), false);
  EXPECT_EQ(lobby->getCollector(), held);

  // Names no target. With a collector present it goes there, and the refused claimant must not get
  // a copy.
  ZephlinkMessage command;
  command["text"] = "play";
  member.send(command);
  EXPECT_TRUE(collector.next([](const ZephlinkMessage& m) { return hasText(m, "play"); }));
  EXPECT_FALSE(claimant.receives([](const ZephlinkMessage& m) { return hasText(m, "play"); }));

  // Given up by its holder, the role can be had.
  collector.send(collector.request("dropCollector"));
  // The answer is awaited because the next claim travels on a different connection and could
  // otherwise overtake the release.
  ASSERT_TRUE(collector.response("dropCollector"));
  claimant.send(request);
  answer = claimant.response("becomeCollector");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer->findMeta("collector"), true);
  EXPECT_EQ(lobby->getCollector()->getConnectionId(), claimant.id());
}

TEST_F(RelayMembers, NothingReachesAChannelFromOutsideIt) {
  RelayPeer inside, outsider;
  join(inside, "room3");
  join(outsider, "elsewhere");

  ZephlinkMessage message;
  message["text"] = "let me in";
  message.setChannel(std::string("room3"));
  outsider.send(message);
  // The sender hears why; the members hear nothing.
  auto notJoined = outsider.nextOfType("error");
  ASSERT_TRUE(notJoined);
  EXPECT_EQ(notJoined->findMeta("ref")->get<std::string>(), *message.getMsgId());
  EXPECT_EQ(notJoined->getChannel(), "room3");
  EXPECT_NE(notJoined->json().value("text", "").find("room3"), std::string::npos);
  EXPECT_FALSE(inside.receives([](const ZephlinkMessage& m) { return hasText(m, "let me in"); }));

  // Neither by the channel's name nor by the context of its blob folder.
  for (const char* route : {"channel", "context"}) {
    SCOPED_TRACE(route);
    auto upload = outsider.request("blob");
    upload.mergeZephlinkMeta(Json{{"name", "x.txt"}, {"i", 1}, {"of", 1}, {"data", "data:text/plain;base64,eA=="}});
    if (std::string(route) == "channel")
      upload.setChannel(std::string("room3"));
    else
      upload.setMetaField("context", "channel.room3");
    outsider.send(upload);
    auto refused = outsider.nextOfType("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getTargetId(), outsider.id());
    EXPECT_FALSE(inside.receives([](const ZephlinkMessage& m) { return m.isType("blob"); }));
    EXPECT_FALSE(BLOBManager::blobExists(std::string("channel.room3"), "x.txt"));
  }
  auto upload = outsider.request("blob");
  upload.mergeZephlinkMeta(Json{{"name", "x.txt"}, {"i", 1}, {"of", 1}, {"data", "data:text/plain;base64,eA=="}});

  // Nor does a property change: only its own channels and its own session are its to change.
  ZephlinkMessage change;
  change.setType(std::string("propertyChange"));
  change.setMetaField("updates", Json::array({
      Json{{"type", "channel"}, {"id", "room3"}, {"key", "title"}, {"new", "taken"}},
      Json{{"type", "session"}, {"id", inside.id()}, {"key", "name"}, {"new", "taken"}},
      Json{{"type", "channel"}, {"id", "elsewhere"}, {"key", "title"}, {"new", "mine"}},
  }));
  outsider.send(change);
  auto elsewhere = ZephlinkChannel::getChannel("elsewhere");
  ASSERT_TRUE(waitFor([&] { return elsewhere->getProperty("title") == Json("mine"); }));
  EXPECT_FALSE(ZephlinkChannel::getChannel("room3")->getProperty("title"));
  EXPECT_FALSE(ZephlinkChannel::getChannel("room3")->findMemberById(inside.id())->getProperties()->contains("name"));

  // Its own channel and a context of its own remain open to it.
  upload.setChannel(std::string("room3"));
  upload.getZephlinkMeta()["context"] = "scratch";
  upload.getZephlinkMeta().erase("msgId");
  outsider.send(upload);
  auto stored = outsider.nextOfType("blob");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->findMeta("exists"), true) << stored->toString();
  EXPECT_FALSE(inside.receives([](const ZephlinkMessage& m) { return m.isType("blob"); }));
  EXPECT_TRUE(BLOBManager::blobExists(std::string("scratch"), "x.txt"));
}

TEST(ForwardedAddress, IsBelievedOnlyFromThisMachine) {
  struct Case {
    std::optional<std::string> peer;
    bool believed;
  };
  const Case cases[] = {{"127.0.0.1", true},       {"127.8.9.1", true},   {"::1", true},
                        {"::ffff:127.0.0.1", true}, {"192.0.2.7", false},  {"::ffff:192.0.2.7", false},
                        {"2001:db8::1", false},     {"not an address", false}, {std::nullopt, false}};
  for (const auto& c : cases)
    EXPECT_EQ(ZephlinkServerWebsocket::believesForwardedAddress(c.peer), c.believed) << c.peer.value_or("(none)");
}

TEST_F(RelayMembers, AProxyOnThisMachineNamesItsClientsAddress) {
  // Header names are matched whatever their case.
  const std::pair<std::string, std::string> cases[] = {
      {"X-Real-IP", "proxiedAbc"}, {"x-real-ip", "proxiedDef"}, {"X-REAL-IP", "proxiedGhi"}};
  for (const auto& c : cases) {
    // A lambda cannot capture a structured binding in every compiler the project builds with.
    const std::string& header = c.first;
    const std::string& id = c.second;
    SCOPED_TRACE(header);
    brelvox::test::WebSocketTestClient socket;
    ASSERT_TRUE(socket.connect(host->port(), "/channel/lobby/id/" + id, 5000, {header + ": 192.0.2.44"}));
    ASSERT_TRUE(socket.receiveText(3000));
    ASSERT_TRUE(waitFor([&] { return ZephlinkChannel::getChannel("lobby")->hasMember(id); }));
    EXPECT_EQ(ZephlinkChannel::getChannel("lobby")->findMemberById(id)->getRemoteIP(), "192.0.2.44");
  }
}

}  // namespace
}  // namespace zephlink::test

namespace zephlink::test {
namespace {

// A TCP connection from a chosen loopback address that sends nothing.
class IdleSocket {
 public:
  IdleSocket(const char* from, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &address.sin_addr);
    // Binding before connecting fixes the source address; the port is still 0, so the system picks
    // one. The same struct is then refilled with the destination.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind to " << from;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
  }
  ~IdleSocket() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  IdleSocket(const IdleSocket&) = delete;
  IdleSocket& operator=(const IdleSocket&) = delete;

 private:
  int fd_ = -1;
};

TEST(RelayConnections, OneAddressCannotLockTheOthersOut) {
  freshChannel("lobby");
  ZephlinkServerHost::Options options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.tickMs = 50;
  options.maxConnectionsPerPeer = 8;
  options.handshakeTimeoutMs = 300;
  ZephlinkServerHost host(options);
  host.start();

  std::vector<std::unique_ptr<IdleSocket>> idle;
  idle.reserve(40);
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<IdleSocket>("127.0.0.2", host.port()));
  RelayPeer honest;
  ASSERT_TRUE(honest.connect(host.port()));
  ASSERT_TRUE(honest.handshake("lobby"));
  ASSERT_TRUE(honest.joined("lobby"));
  auto stats = brelvox::test::rawGet(host.port(), "/api/channels/stats/");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(Json::parse(stats.body)["members"], 1);

  // A websocket that never hand-shakes is let go; one that did stays.
  RelayPeer silent;
  ASSERT_TRUE(silent.connect(host.port()));
  EXPECT_TRUE(silent.socket().waitClosed(3000));
  EXPECT_FALSE(honest.socket().waitClosed(400));
  host.stop();
}

}  // namespace
}  // namespace zephlink::test
