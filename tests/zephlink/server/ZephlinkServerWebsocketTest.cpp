/*
 * Drives a relay host over loopback with socket peers and checks both what the peers receive and
 * what the server holds. The fixture starts a host before each of its tests and stops it
 * afterwards; the tests reach channels through a static lookup in the same process, so server
 * state can be compared directly with the traffic. A peer connects, performs a handshake to join a
 * channel, then sends messages or requests. State that may lag behind a peer's view is polled with
 * waitFor, while a plain check right after a reply demands that the server had finished by then.
 */
#include <set>

#include <gtest/gtest.h>

#include "support/Wait.h"
#include "zephlink/server/ZephlinkServer.h"
#include "zephlink/server/ZephlinkServerHost.h"
#include "zephlink/TestSessions.h"
#include "zephlink/server/RelayPeer.h"

namespace zephlink::test {
namespace {

using brelvox::test::waitFor;

// Accepts exactly ten letters, the form of an id the server makes up. The ids the tests ask for,
// such as "keepMyIdX", have nine, so they can't pass for generated ones. The cast is needed
// because isalpha is undefined for negative char values.
bool isLetterKey(const std::string& id) {
  return id.size() == 10 && std::all_of(id.begin(), id.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

class RelayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before the host starts, so no peer can be in the lobby while it is being prepared.
    freshChannel("lobby");
    ZephlinkServerHost::Options options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests must connect to host->port() and not to a
    // fixed number.
    options.port = 0;
    options.tickMs = 50;
    host = std::make_unique<ZephlinkServerHost>(options);
    host->start();
  }
  void TearDown() override { host->stop(); }

  // Walks the host's current sessions and gives null when none has the id, so callers must check
  // the result before using it.
  std::shared_ptr<ZephlinkServerWebsocket> sessionOf(const std::string& id) {
    for (auto& s : host->websockets().sessions())
      if (s->getConnectionId() == id) return s;
    return nullptr;
  }

  std::unique_ptr<ZephlinkServerHost> host;
};

TEST_F(RelayServer, HandshakeAssignsOrKeepsTheIdAndRepliesWithSessionAndChannelState) {
  // Set before anyone connects, so the handshake reply has it to report. The exact comparison with
  // channelProperties below also fails if the lobby carries any other property.
  ZephlinkChannel::getChannel("lobby")->setProperty("title", Json("Song"));
  RelayPeer fresh, returning;
  ASSERT_TRUE(fresh.connect(host->port()));
  auto reply = fresh.handshake("lobby", Json{{"role", "remote"}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(isLetterKey(fresh.id())) << fresh.id();
  EXPECT_EQ(reply->findMeta("remoteIP")->get<std::string>(), "127.0.0.1");
  const Json& properties = *reply->findMeta("properties");
  EXPECT_EQ(properties["role"], "remote");
  EXPECT_EQ(properties["_class"], "ZephlinkServerWebsocket");
  EXPECT_EQ(*reply->findMeta("channelProperties"), (Json{{"title", "Song"}}));
  EXPECT_TRUE(waitFor([&] { return ZephlinkChannel::getChannel("lobby")->hasMember(fresh.id()); }));

  ASSERT_TRUE(returning.connect(host->port()));
  ASSERT_TRUE(returning.handshake("lobby", Json::object(), std::string("keepMyIdX")));
  EXPECT_EQ(returning.id(), "keepMyIdX");
  // The member already there hears of the newcomer.
  EXPECT_TRUE(fresh.next([](const ZephlinkMessage& m) {
    return m.isType("ConnectionStatus") && m.getSourceId() == "keepMyIdX" && m.optMetaField("connected");
  }));

  RelayPeer noChannel;
  ASSERT_TRUE(noChannel.connect(host->port()));
  ZephlinkMessage hello;
  hello.setType(std::string("connectionId"));
  // Both fields have the wrong type, a string where an object and a boolean would fit. The
  // handshake must still be answered, and "maybe" must not make the session a collector.
  hello.setMetaField("properties", Json("not an object"));
  hello.setMetaField("collector", Json("maybe"));
  noChannel.send(hello);
  ASSERT_TRUE(noChannel.nextOfType("connectionId"));
  std::shared_ptr<ZephlinkServerWebsocket> session;
  // This handshake named no channel, so its session is recognised by the default channel "*". The
  // two earlier peers joined the lobby and can't match.
  for (auto& s : host->websockets().sessions())
    if (s->getDefaultChannel() && s->getDefaultChannel()->getName() == "*") session = s;
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->isCollector());
}

// Each case connects with a path and no handshake message; a reply must come on its own only if
// the path names a channel. In "/channel/id/x" the word after "/channel/" is taken as the channel
// name, so the channel is "id" and "x" is not asserted as an id.
TEST_F(RelayServer, UpgradePathNamesChannelIdAndCollector) {
  struct Case {
    std::string path;
    bool repliesAtConnect;
    std::string channel;
    std::string id;
    bool collector;
  };
  std::vector<Case> cases = {
      {"/channel/lobby/id/abc/collector", true, "lobby", "abc", true},
      {"/channel/", false, "", "", false},
      {"/channel/id/x", true, "id", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RelayPeer peer;
    ASSERT_TRUE(peer.connect(host->port(), c.path));
    // Proving that no reply comes uses up the whole wait, so that case gets 300 where the others
    // may take up to 3000.
    auto reply = peer.nextOfType("connectionId", c.repliesAtConnect ? 3000 : 300);
    ASSERT_EQ(reply.has_value(), c.repliesAtConnect);
    if (!reply) continue;
    std::string id = reply->findMeta("connectionId")->get<std::string>();
    // An empty id in the table means the id is not checked, only that whatever id was given is a
    // member.
    if (!c.id.empty()) {
      EXPECT_EQ(id, c.id);
    }
    auto channel = ZephlinkChannel::getChannel(c.channel);
    // hasCollector is asked first so that getCollector is not dereferenced on a channel without
    // one.
    auto isCollector = [&] { return channel->hasCollector() && channel->getCollector()->getConnectionId() == id; };
    ASSERT_TRUE(waitFor([&] { return channel->hasMember(id) && isCollector() == c.collector; }));
    peer.close();
  }
}

// Works on a bare session with no host or connection, so only the parsing is exercised. One Cookie
// value "a=1; b=2" is split into two entries, and a header with several values is kept as an
// array.
TEST(ServerWebsocketSession, HeadersCookiesAndQueryParameters) {
  auto session = std::make_shared<ZephlinkServerWebsocket>();
  session->processHeaders({{"Cookie", {"a=1; b=2"}}, {"X-Real-IP", {"127.0.0.9"}}, {"Accept", {"x", "y"}}});
  EXPECT_EQ(session->getCookies(), (Json{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(session->getRemoteIP(), std::nullopt);  // no peer known: nobody vouches for the header
  EXPECT_EQ(session->getHeaders()["Accept"], (Json{"x", "y"}));

  // Two separate Cookie values are not parsed: the cookies stay empty and the header remains an
  // array.
  auto twice = std::make_shared<ZephlinkServerWebsocket>();
  twice->processHeaders({{"Cookie", {"a=1", "b=2"}}});
  EXPECT_TRUE(twice->getCookies().empty());
  EXPECT_TRUE(twice->getHeaders()["Cookie"].is_array());

  // A parameter with a single value becomes a plain string property; one with several values, like
  // "tag", is left out.
  session->processParameters({{"name", {"x"}}, {"tag", {"1", "2"}}});
  auto properties = session->getProperties();
  EXPECT_EQ((*properties)["name"], "x");
  EXPECT_FALSE(properties->contains("tag"));
  EXPECT_FALSE(session->toJSONObject().contains("rx"));
}

TEST_F(RelayServer, MessagesRouteBetweenMembersWithoutComingBack) {
  RelayPeer a, b;
  ASSERT_TRUE(a.connect(host->port()));
  ASSERT_TRUE(b.connect(host->port()));
  ASSERT_TRUE(a.handshake("lobby"));
  ASSERT_TRUE(b.handshake("lobby"));
  // Both peers must be in the channel before the first send, or the message could go out while b
  // is not yet a member.
  ASSERT_TRUE(a.joined("lobby") && b.joined("lobby"));

  ZephlinkMessage hi;
  hi["text"] = "hi";
  a.send(hi);  // no srcId and no channel: the connection's own id and default channel
  auto got = b.next([](const ZephlinkMessage& m) { return m.contains("text"); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getSourceId(), a.id());
  EXPECT_EQ(got->getChannel(), "lobby");
  EXPECT_FALSE(a.receives([](const ZephlinkMessage& m) { return m.contains("text"); }));

  ZephlinkMessage addressed;
  addressed["text"] = "only you";
  addressed.setTargetId(a.id());
  addressed.setChannel(std::string("lobby"));
  b.send(addressed);
  ASSERT_TRUE(a.next([](const ZephlinkMessage& m) { return m.contains("text"); }));

  ZephlinkMessage echo;
  echo["text"] = "again";
  // The echo flag makes the sender receive its own message too. It is gone from the copy that
  // comes back, and b still gets the message as usual.
  echo.setMetaField("echo", true);
  a.send(echo);
  auto back = a.next([](const ZephlinkMessage& m) { return m.contains("text"); });
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->hasMetaField("echo"));
  EXPECT_TRUE(b.next([](const ZephlinkMessage& m) { return m.contains("text"); }));

  // A member that goes away is announced to the others and leaves the channel.
  std::string aId = a.id();
  a.close();
  EXPECT_TRUE(b.next([&](const ZephlinkMessage& m) {
    return m.isType("ConnectionStatus") && m.getSourceId() == aId && !m.optMetaField("connected");
  }));
  // Checked without waiting: a has to be out of the channel by the time b hears of the
  // disconnection.
  EXPECT_FALSE(ZephlinkChannel::getChannel("lobby")->hasMember(aId));
}

// A member that has its handshake answer is listed, so what another member sends once it has been told
// so reaches it; an answer that left before the listing would let a quick sender miss it.
TEST_F(RelayServer, AMemberIsListedByTheTimeItHasItsAnswer) {
  RelayPeer sender;
  ASSERT_TRUE(sender.connect(host->port()));
  ASSERT_TRUE(sender.handshake("lobby"));
  auto channel = ZephlinkChannel::getChannel("lobby");
  for (int i = 0; i < 100; ++i) {
    RelayPeer newcomer;
    ASSERT_TRUE(newcomer.connect(host->port()));
    ASSERT_TRUE(newcomer.handshake("lobby"));
    // A plain check and not waitFor, since polling would hide a listing that comes after the
    // answer. The hundred rounds give such a race many chances to show.
    ASSERT_TRUE(channel->hasMember(newcomer.id())) << "newcomer " << i;
    // The round number in the text keeps a newcomer from accepting a message meant for another
    // round.
    const std::string text = "hello " + std::to_string(i);
    ZephlinkMessage hello;
    hello["text"] = text;
    sender.send(hello);
    ASSERT_TRUE(newcomer.next([&](const ZephlinkMessage& m) { return m.json().value("text", "") == text; }))
        << "newcomer " << i;
  }
}

TEST_F(RelayServer, AnIdIsHandedBackOnlyOnceItsHolderHasGone) {
  RelayPeer victim, thief, other;
  ASSERT_TRUE(other.connect(host->port()));
  ASSERT_TRUE(other.handshake("lobby"));
  ASSERT_TRUE(victim.connect(host->port()));
  ASSERT_TRUE(victim.handshake("lobby", Json::object(), std::string("sameIdAbc"), true));
  auto channel = ZephlinkChannel::getChannel("lobby");
  ASSERT_TRUE(other.joined("lobby") && victim.joined("lobby"));
  ASSERT_TRUE(waitFor([&] { return channel->getCollector() != nullptr; }));
  // Kept as a pointer so that the later comparisons prove it is the same session, not just one
  // with the same id.
  auto victimSession = channel->findMemberById("sameIdAbc");

  ASSERT_TRUE(thief.connect(host->port()));
  // The handshake for a taken id is not refused; the newcomer gets a generated id instead, and its
  // wish to be collector leaves the present holder in place.
  ASSERT_TRUE(thief.handshake("lobby", Json::object(), std::string("sameIdAbc"), true));
  EXPECT_NE(thief.id(), "sameIdAbc");
  EXPECT_TRUE(isLetterKey(thief.id())) << thief.id();
  ASSERT_TRUE(waitFor([&] { return channel->hasMember(thief.id()); }));
  EXPECT_EQ(channel->findMemberById("sameIdAbc"), victimSession);
  EXPECT_EQ(channel->getCollector(), victimSession);

  // Messages for the victim still reach the victim, and only the victim.
  ZephlinkMessage addressed;
  addressed["text"] = "for the victim";
  addressed.setTargetId(std::string("sameIdAbc"));
  other.send(addressed);
  EXPECT_TRUE(victim.next([](const ZephlinkMessage& m) { return m.contains("text"); }));
  EXPECT_FALSE(thief.receives([](const ZephlinkMessage& m) { return m.contains("text"); }));

  // A reconnect after a drop keeps its id and takes the collector role back.
  victim.close();
  // The reconnect must wait for this: while the old session is still listed the id counts as
  // taken, and the returning peer would get a different one.
  ASSERT_TRUE(waitFor([&] { return channel->findMemberById("sameIdAbc") == nullptr; }));
  RelayPeer returning;
  ASSERT_TRUE(returning.connect(host->port()));
  ASSERT_TRUE(returning.handshake("lobby", Json::object(), std::string("sameIdAbc"), true));
  EXPECT_EQ(returning.id(), "sameIdAbc");
  ASSERT_TRUE(waitFor([&] {
    auto member = channel->findMemberById("sameIdAbc");
    return member && channel->getCollector() == member;
  }));
  EXPECT_TRUE(returning.next([&](const ZephlinkMessage& m) {
    return m.isType("ConnectionStatus") && m.getSourceId() == other.id();
  }));
}

TEST_F(RelayServer, FreshIdsDoNotRepeat) {
  std::set<std::string> ids;
  // The set drops duplicates, so it reaches 200 only if every key differs.
  for (int i = 0; i < 200; ++i) ids.insert(ZephlinkServer::generateBigAlphaKey());
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(RelayServer, RequestsAreAnsweredOnTheSameConnection) {
  RelayPeer peer, outsider;
  ASSERT_TRUE(peer.connect(host->port()));
  ASSERT_TRUE(peer.handshake("lobby", Json{{"role", "remote"}}));
  ASSERT_TRUE(outsider.connect(host->port()));
  ASSERT_TRUE(outsider.handshake("elsewhere"));
  auto lobby = ZephlinkChannel::getChannel("lobby");

  auto ask = [&](RelayPeer& who, const std::string& name, Json meta = Json::object()) {
    auto request = who.request(name);
    request.mergeZephlinkMeta(meta);
    // Comes after the merge, so a channel given in meta stands, as "second" does for subscribe,
    // and the lobby only fills the gap.
    request.setChannelIfNull(std::string("lobby"));
    who.send(request);
  };

  ask(peer, "setChannelProperty", {{"key", "volume"}, {"value", 7}});
  auto set = peer.response("setChannelProperty");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set->findMeta("value"), 7);
  EXPECT_EQ(lobby->getProperty("volume"), Json(7));

  ask(peer, "setChannelProperty");
  EXPECT_EQ(*peer.response("setChannelProperty")->findMeta("error"), "key cannot be null");
  ask(peer, "getChannelProperty", {{"key", "missing"}});
  auto missing = peer.response("getChannelProperty");
  EXPECT_EQ(*missing->findMeta("key"), "missing");
  // An unset property is answered with its key and no value field at all, which lets a client tell
  // it from a stored value.
  EXPECT_FALSE(missing->hasMetaField("value"));

  ask(peer, "getSessionProperties");
  // The answer to getSessionProperties carries the name getProperties, so waiting for the
  // request's own name would find nothing.
  auto session = peer.response("getProperties");
  ASSERT_TRUE(session);
  EXPECT_EQ((*session->findMeta("properties"))["role"], "remote");

  ask(peer, "subscribe", {{"channel", "second"}});
  auto subscribed = peer.response("subscribe");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->getChannel(), "second");
  EXPECT_TRUE(subscribed->findMeta("channelBlobs")->is_array());
  EXPECT_TRUE(ZephlinkChannel::getChannel("second")->hasMember(peer.id()));

  ask(peer, "members");
  auto members = peer.response("members");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->findMeta("members")->size(), 1u);
  // The outsider joined "elsewhere" and asks about the lobby, where it is no member, so no
  // response message may reach it.
  ask(outsider, "members");
  EXPECT_FALSE(outsider.receives([](const ZephlinkMessage& m) { return m.isType("response"); }));

  ask(peer, "dropCollector");
  EXPECT_EQ(*peer.response("dropCollector")->findMeta("collector"), false);
  ask(peer, "blobInfo");
  auto info = peer.response("blobInfo");
  EXPECT_EQ(*info->findMeta("name"), "");
  EXPECT_EQ(*info->findMeta("context"), "");
  EXPECT_EQ(*info->findMeta("exists"), false);

  // Request names are case-sensitive, so "Subscribe" is unknown. The empty name stands for a
  // request whose field is erased altogether, and it is reported as "".
  for (const std::string& name : {std::string("Subscribe"), std::string()}) {
    auto request = peer.request(name);
    if (name.empty()) request.getZephlinkMeta().erase("request");
    request.setChannel(std::string("lobby"));
    peer.send(request);
    auto error = peer.nextOfType("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->json()["text"], "Uknown request type \"" + name + "\"");
    // The error refers to the request's message id, which lets a client match it to what it sent.
    EXPECT_EQ(error->findMeta("ref")->get<std::string>(), *request.getMsgId());
  }
}

TEST_F(RelayServer, PingsArePongedAndTheRoundTripIsKept) {
  RelayPeer peer;
  ASSERT_TRUE(peer.connect(host->port()));
  ASSERT_TRUE(peer.handshake("lobby"));
  ZephlinkMessage ping;
  ping.setType(std::string("ping"));
  ping.setMetaField("timestamp", int64_t{1234});
  peer.send(ping);
  auto pong = peer.nextOfType("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->findMeta("pingTimestamp"), 1234);

  auto session = sessionOf(peer.id());
  ASSERT_TRUE(session);
  session->ping();
  // The first ping is still unanswered, so this call must send nothing; the peer sees one ping and
  // no second.
  session->ping();  // one outstanding ping at a time
  auto serverPing = peer.nextOfType("ping");
  ASSERT_TRUE(serverPing);
  EXPECT_FALSE(peer.receives([](const ZephlinkMessage& m) { return m.isType("ping"); }));
  ZephlinkMessage answer;
  answer.setType(std::string("pong"));
  // The pong hands back the server's own timestamp. After it arrives the session has a "_ping"
  // property and its sent time is 0 again, meaning no ping is outstanding.
  answer.setMetaField("pingTimestamp", *serverPing->findMeta("timestamp"));
  peer.send(answer);
  ASSERT_TRUE(waitFor([&] { return session->getProperties()->contains("_ping"); }));
  EXPECT_EQ(session->getPingSentAt(), 0);
}

TEST_F(RelayServer, FramesThatAreNoMessagesAreIgnoredAndTheLinkStays) {
  Recorder<std::string> reports;
  // The sink is set statically and not per host, and it holds a reference to the local recorder,
  // so it is cleared at the end of the test.
  ZephlinkServer::setErrorSink([&](const std::string& report) { reports.add(report); });
  RelayPeer peer;
  ASSERT_TRUE(peer.connect(host->port()));
  ASSERT_TRUE(peer.handshake("lobby"));
  peer.sendText("plain words");
  peer.sendText("{not json}");
  ASSERT_TRUE(reports.waitForCount(1));
  EXPECT_EQ(reports.items()[0].rfind("(" + peer.id() + " - {not json}) Exception", 0), 0u) << reports.items()[0];
  // Frames are sent in order, so a count of one after the second frame's report shows that "plain
  // words" was dropped without a report.
  EXPECT_EQ(reports.size(), 1u);
  // An answered request proves the connection outlived both bad frames.
  peer.send(peer.request("getChannelProperties"));
  EXPECT_TRUE(peer.response("getChannelProperties"));
  ZephlinkServer::setErrorSink({});
}

}  // namespace
}  // namespace zephlink::test
