// The relay client against a scripted relay in this process, which shows every frame the client sends
// and sends it frames as written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QString>

#include "platform/http/HttpServer.h"
#include "support/RelayProcess.h"
#include "support/Wait.h"
#include "zephlink/TestSessions.h"
#include "zephlink/PropertyLimits.h"
#include "zephlink/client/FloodingRelay.h"
#include "zephlink/client/LogText.h"
#include "zephlink/client/ZephlinkClient.h"

namespace zephlink::test {
namespace {

using brelvox::test::waitFor;

// The server's handlers record what arrives while the test thread sends and looks through the
// record. mutex_ guards current_ and connects_, which both sides use. Only the latest session is
// kept, so after a reconnect toClient and closeClient act on the new link.
class ScriptedRelay {
 public:
  ScriptedRelay() {
    brelvox::WebSocketHandlers h;
    h.onConnect = [this](const brelvox::WebSocketSessionPtr& s) {
      std::lock_guard lock(mutex_);
      current_ = s;
      ++connects_;
    };
    h.onText = [this](const brelvox::WebSocketSessionPtr&, const std::string& text) { received.add(ZephlinkMessage(text)); };
    server_.mountWebSocket("/channel/*", h);
    server_.start();
  }
  // Stopped explicitly, while the members the handlers use still exist: server_ is declared before
  // mutex_ and current_, so it is destroyed after them.
  ~ScriptedRelay() { server_.stop(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/channel/"; }
  int connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  // Needs a client that has connected: until onConnect has run, session() has nothing to give.
  // Tests therefore wait for the client's first frame before they send.
  void toClient(const ZephlinkMessage& message) { session()->send(message.toString()); }
  void toClient(const std::string& text) { session()->send(text); }
  void closeClient() { session()->close(); }

  // The first frame received from index on that matches, waiting up to timeoutMs.
  std::optional<ZephlinkMessage> frame(const std::function<bool(const ZephlinkMessage&)>& matches, size_t from = 0,
                                       int timeoutMs = 3000) {
    // Each try takes a fresh copy of the record and scans it from the given index. A caller notes
    // received.size() before an action and passes it as from, so that older frames cannot match:
    // with 5 frames recorded, the scan starts at the sixth. Stays empty when the time runs out.
    std::optional<ZephlinkMessage> found;
    waitFor(
        [&] {
          auto all = received.items();
          for (size_t i = from; i < all.size(); ++i)
            if (matches(all[i])) {
              found = all[i];
              return true;
            }
          return false;
        },
        timeoutMs);
    return found;
  }
  std::optional<ZephlinkMessage> frameOfType(const std::string& type, size_t from = 0) {
    // A frame without a type counts as the empty type, so it is passed over and not an error.
    return frame([&](const ZephlinkMessage& m) { return m.getType().value_or("") == type; }, from);
  }

  Recorder<ZephlinkMessage> received;

 private:
  // The pointer is copied under the lock and used after it is released, so a slow send does not
  // hold up onConnect or connects().
  brelvox::WebSocketSessionPtr session() {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Port 0 lets the system choose a free port; url() asks the server for the real one, so it is of
  // use only after start().
  brelvox::HttpServer server_{brelvox::HttpServerOptions{"127.0.0.1", 0}};
  std::mutex mutex_;
  brelvox::WebSocketSessionPtr current_;
  int connects_ = 0;
};

// Delays of 20 to 150 ms keep connecting and checking well inside the 3000 ms that frame() waits
// by default.
ZephlinkClient::Options fastOptions() {
  ZephlinkClient::Options options;
  options.connectDelayMs = 20;
  options.firstCheckMs = 100;
  options.checkIntervalMs = 150;
  options.connectTimeoutMs = 3000;
  return options;
}

ZephlinkMessage handshakeReply(const std::string& id) {
  ZephlinkMessage reply;
  reply.setType(std::string("connectionId"));
  reply.setMetaField("connectionId", id);
  reply.setMetaField("remoteIP", "127.0.0.7");
  reply.setMetaField("properties", Json{{"fromRelay", 1}});
  reply.setMetaField("channelProperties", Json{{"mode", "party"}});
  return reply;
}

// The client is created but not connected, so a test can set its role and properties before the
// first handshake. join() does the rest for tests that start from a working link.
class ClientAgainstScriptedRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ZephlinkRemoteSession::init();
    channel = freshChannel("brelvox-00-1A-2B-3C-4D-5E");
    client = ZephlinkClient::create(channel, relay.url(), fastOptions());
  }
  // gtest calls this before the fixture's members are destroyed, so the relay is still up while
  // the client shuts down.
  void TearDown() override {
    ZephlinkClient::runShutdownHooks();
    ZephlinkChannel::shutdownHook();
  }

  // Connects and completes the handshake with the given id.
  void join(const std::string& id = "abcdefghij") {
    client->connect();
    ASSERT_TRUE(relay.frameOfType("connectionId"));
    relay.toClient(handshakeReply(id));
    // The client becomes a member only once the reply has been handled, so membership is the sign
    // that the id is in place.
    ASSERT_TRUE(waitFor([&] { return channel->hasMember(client.get()); }));
  }

  ScriptedRelay relay;
  ZephlinkChannelPtr channel;
  std::shared_ptr<ZephlinkClient> client;
};

TEST_F(ClientAgainstScriptedRelay, HandshakeReplyIsTakenAndTheIdIsOfferedBackOnReconnect) {
  client->setCollector(true);
  client->setProperty("description", Json("Brelvox"));
  EXPECT_EQ(client->getName(), "ZephlinkClient(disconnected) - " + relay.url());
  client->connect();
  auto first = relay.frameOfType("connectionId");
  ASSERT_TRUE(first);
  // On a first connect there is no id to offer yet. The reconnect further down has to carry both
  // fields.
  EXPECT_FALSE(first->hasMetaField("connectionId"));
  EXPECT_FALSE(first->hasMetaField("srcId"));
  EXPECT_EQ(*first->findMeta("collector"), true);
  EXPECT_EQ(first->getChannel(), channel->getName());
  EXPECT_EQ((*first->findMeta("properties"))["description"], "Brelvox");

  relay.toClient(handshakeReply("abcdefghij"));
  ASSERT_TRUE(waitFor([&] { return channel->hasMember(client.get()); }));
  EXPECT_EQ(client->getConnectionId(), "abcdefghij");
  EXPECT_EQ(client->getRemoteIP(), "127.0.0.7");
  EXPECT_EQ(channel->getProperty("mode"), Json("party"));
  auto properties = client->getProperties();
  EXPECT_EQ((*properties)["fromRelay"], 1);  // the relay's copy replaced the object
  // Set before the connect and sent in the handshake, but absent from the reply, so it is gone.
  // _class and _remoteIP are there although the reply's properties did not hold them.
  EXPECT_FALSE(properties->contains("description"));
  EXPECT_EQ((*properties)["_class"], "ZephlinkClient");
  EXPECT_EQ((*properties)["_remoteIP"], "127.0.0.7");
  // The collector asks for its role before it joins; the join sends nothing more over the link.
  auto request = relay.frameOfType("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->getRequest(), "becomeCollector");
  EXPECT_EQ(request->getSourceId(), "abcdefghij");
  EXPECT_TRUE(client->isKeepAliveRunning());
  EXPECT_EQ(client->getName(), "ZephlinkClient(connected) - " + relay.url());

  // Taken before the link is dropped; otherwise the first handshake, still in the record, would
  // match at once as the second.
  size_t seen = relay.received.size();
  // setAutoReconnect is not called in this test, so the second handshake also shows that
  // reconnecting is on by default.
  relay.closeClient();
  auto second = relay.frame([](const ZephlinkMessage& m) { return m.isType("connectionId"); }, seen, 5000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->findMeta("connectionId")->get<std::string>(), "abcdefghij");
  EXPECT_EQ(second->getSourceId(), "abcdefghij");
  EXPECT_EQ((*second->findMeta("properties"))["_class"], "ZephlinkClient");
  EXPECT_EQ(relay.connects(), 2);
  EXPECT_TRUE(channel->hasMember(client.get()));  // kept through the outage
}

TEST_F(ClientAgainstScriptedRelay, PingsResponsesAndFramesAreDispatched) {
  join();
  struct Ping {
    std::optional<Json> timestamp;
    int64_t answered;
  };
  // A number comes back unchanged, 1234 as 1234. With no timestamp or the text "soon" the ping is
  // still answered, with 0.
  for (const auto& p : std::vector<Ping>{{Json(1234), 1234}, {std::nullopt, 0}, {Json("soon"), 0}}) {
    size_t seen = relay.received.size();
    ZephlinkMessage ping;
    ping.setType(std::string("ping"));
    ping.setMetaField("timestamp", p.timestamp);
    relay.toClient(ping);
    auto pong = relay.frameOfType("pong", seen);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong->findMeta("pingTimestamp"), p.answered);
    EXPECT_GT(pong->findMeta("pongTimestamp")->get<int64_t>(), 0);
  }

  ZephlinkMessage subscribed;
  subscribed.setType(std::string("response"));
  subscribed.setMetaField("response", "subscribe");
  subscribed.setChannel(std::string("side"));
  subscribed.setMetaField("channelProperties", Json{{"a", 1}});
  ZephlinkMessage other = subscribed;
  other.setMetaField("response", "members");
  other.setMetaField("channelProperties", Json{{"b", 2}});
  // Made before the answers arrive, because an answer that names a channel not held does not
  // create it.
  auto side = ZephlinkChannel::getChannel("side");
  relay.toClient("not json at all");  // reported and dropped; the link stays
  // Sent ahead of the subscribe answer on purpose: when "a" has appeared, this one has been
  // handled as well, so the missing "b" is a result and not a matter of waiting too briefly.
  relay.toClient(other);
  relay.toClient(subscribed);
  ASSERT_TRUE(waitFor([&] { return side->getProperty("a").has_value(); }));
  EXPECT_FALSE(side->getProperty("b").has_value());
  EXPECT_TRUE(client->isConnected());

  // send fills only what is missing.
  size_t seen = relay.received.size();
  ZephlinkMessage mine;
  mine["state"] = "playing";
  client->send(mine);
  ZephlinkMessage theirs;
  theirs["state"] = "paused";
  theirs.setChannel(std::string("side"));
  theirs.setSourceId(std::string("someoneElse"));
  client->send(theirs);
  // Found by content, not by position, since the client may send frames of its own in between.
  auto a = relay.frame([](const ZephlinkMessage& m) { return m.contains("state") && m.json()["state"] == "playing"; }, seen);
  auto b = relay.frame([](const ZephlinkMessage& m) { return m.contains("state") && m.json()["state"] == "paused"; }, seen);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->getSourceId(), "abcdefghij");
  EXPECT_EQ(a->getChannel(), channel->getName());
  EXPECT_EQ(b->getSourceId(), "someoneElse");
  EXPECT_EQ(b->getChannel(), "side");
}

TEST_F(ClientAgainstScriptedRelay, MessagesOfAnnouncedMembersReachTheirListenersAndOthersAreDropped) {
  join();
  auto listener = std::make_shared<RecordingMessageListener>();
  ZephlinkMessage stray;
  stray.setSourceId(std::string("neverSeen1"));
  stray.setChannel(channel->getName());
  stray["cmd"] = "next";

  ZephlinkMessage status;
  status.setSourceId(std::string("remotePage"));
  status.setChannel(channel->getName());
  status.setType(std::string("ConnectionStatus"));
  status.setMetaField("connected", true);
  status.setMetaField("properties", Json{{"page", true}});
  relay.toClient(status);
  ASSERT_TRUE(waitFor([&] { return channel->hasMember("remotePage"); }));
  auto remote = ZephlinkRemoteSession::findRemoteSession("remotePage");
  ASSERT_TRUE(remote);
  // A far member belongs to the client whose link announced it, and that client answers for the
  // member's id as well as its own.
  EXPECT_EQ(remote->getParent(), client);
  EXPECT_TRUE(client->containsConnectionId(std::string("remotePage")));
  remote->addMessageListener(listener);

  // Frames are handled in the order they arrive: once the command is in, the stray sent before it
  // has been handled too.
  relay.toClient(stray);
  // A copy that differs in its sender alone, so whether that sender was announced is what decides
  // the delivery.
  ZephlinkMessage command = stray;
  command.setSourceId(std::string("remotePage"));
  relay.toClient(command);
  ASSERT_TRUE(listener->messages.waitForCount(1));
  EXPECT_EQ(listener->messages.items()[0].getSourceId(), "remotePage");
  EXPECT_EQ(listener->messages.size(), 1u);  // the stray one never reached anyone

  // What is sent to the far member leaves addressed to it alone.
  size_t seen = relay.received.size();
  ZephlinkMessage welcome;
  welcome["transportControl"] = true;
  remote->send(welcome);
  auto out = relay.frame([](const ZephlinkMessage& m) { return m.contains("transportControl"); }, seen);
  ASSERT_TRUE(out);
  // The message was given neither field: the far session supplies its own id as target, and the
  // source is the client's id, not the far member's.
  EXPECT_EQ(out->getTargetId(), "remotePage");
  EXPECT_EQ(out->getSourceId(), "abcdefghij");
}

TEST_F(ClientAgainstScriptedRelay, CloseWithAutoReconnectOffLeavesEveryChannelAndEndsTheLoop) {
  join();
  ZephlinkMessage status;
  status.setSourceId(std::string("remotePage"));
  status.setChannel(channel->getName());
  status.setType(std::string("ConnectionStatus"));
  status.setMetaField("connected", true);
  relay.toClient(status);
  // Two members: the client itself and remotePage, which came in through it.
  ASSERT_TRUE(waitFor([&] { return channel->memberCount() == 2; }));

  // Turned off before the close, so that the end of the link is final. A link lost with
  // reconnecting on leaves the client in its channel, as the reconnect test shows; here the
  // client, the member it brought and the loop all have to go.
  client->setAutoReconnect(false);
  client->close();
  EXPECT_TRUE(waitFor([&] {
    return channel->memberCount() == 0 && !ZephlinkRemoteSession::findRemoteSession("remotePage") &&
           !client->isKeepAliveRunning();
  }));
  // With the loop ended and auto-reconnect off, nothing is left that could connect again.
  EXPECT_EQ(relay.connects(), 1);
}

TEST_F(ClientAgainstScriptedRelay, CloseWhileTheLinkIsDownWithAutoReconnectOffStillCleansUp) {
  join();
  client->setAutoReconnect(true);
  relay.closeClient();
  ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
  client->setAutoReconnect(false);
  client->close();
  // Checked without waiting, unlike in the test above: with no link left to wind down, close() has
  // to have cleaned up by the time it returns.
  EXPECT_FALSE(channel->hasMember(client.get()));
  EXPECT_FALSE(client->isKeepAliveRunning());
}

TEST_F(ClientAgainstScriptedRelay, AnAnswerWithoutAUsableIdKeepsTheOneHeld) {
  join("abcdefghij");
  // A number, null and an object: none of them is a string, so none can serve as an id.
  for (const Json& unusable : {Json(7), Json(), Json::object()}) {
    ZephlinkMessage reply = handshakeReply("x");
    // Only the id is spoiled; the rest of the reply stays as in a good one.
    reply.setMetaField("connectionId", unusable);
    relay.toClient(reply);
    size_t seen = relay.received.size();
    client->ping();
    auto ping = relay.frameOfType("ping", seen);
    ASSERT_TRUE(ping);
    // A ping names the client's current id as its source, which makes the id visible from the
    // relay's side.
    EXPECT_EQ(ping->getSourceId(), "abcdefghij") << unusable.dump();
  }
  // A new id replaces the old one in the channel, which lists the client once.
  relay.toClient(handshakeReply("klmnopqrst"));
  ASSERT_TRUE(waitFor([&] { return channel->hasMember("klmnopqrst"); }));
  EXPECT_FALSE(channel->hasMember("abcdefghij"));
  // The client is the only member, so a count of 2 would mean that the old id was still listed
  // beside the new one.
  EXPECT_EQ(channel->memberCount(), 1);
}

// Entries of 60,000 bytes, more than bounds lets a set hold, between one past the entry cap and a small
// one: what is kept are the first entries that fit, and the small one after them.
constexpr size_t kBulkyValueBytes = 60000;

Json bulkyProperties(const PropertyBounds& bounds) {
  Json properties = Json::object();
  // The value alone fills the entry cap; the four letters of the key and two quotes put the entry
  // 6 bytes over it.
  properties["huge"] = std::string(bounds.maxEntryBytes, 'h');
  // The 3 extra entries make sure the set overflows. For a total cap of 200,000, say, 200,000 /
  // 60,000 + 3 gives e0 to e5, about 360,000 bytes.
  for (size_t i = 0; i < bounds.maxTotalBytes / kBulkyValueBytes + 3; ++i)
    properties["e" + std::to_string(i)] = std::string(kBulkyValueBytes, 'x');
  properties["last"] = 1;
  return properties;
}

// Works out from the bounds which entries of bulkyProperties should be left. With a cap of
// 200,000, say, 200,000 / 60,004 gives 3: e0 to e2 stay with 180,012 bytes, and e3 would bring
// them to 240,016. At least one bulky entry has to fit, or fitting - 1 would wrap around.
void expectFitted(const Json& kept, const PropertyBounds& bounds) {
  // Each entry "eN" takes its key, the value and two quotes.
  const size_t fitting = bounds.maxTotalBytes / (kBulkyValueBytes + 4);
  size_t bytes = 0;
  for (auto it = kept.begin(); it != kept.end(); ++it) bytes += SharedJsonObject::entryBytes(it.key(), *it);
  EXPECT_LE(bytes, bounds.maxTotalBytes);
  EXPECT_FALSE(kept.contains("huge"));
  EXPECT_TRUE(kept.contains("e0"));
  EXPECT_TRUE(kept.contains("e" + std::to_string(fitting - 1)));
  EXPECT_FALSE(kept.contains("e" + std::to_string(fitting)));
  // Shows that an entry which does not fit is skipped and does not end the copying: the small one
  // still finds room in what is left.
  EXPECT_TRUE(kept.contains("last"));
}

ZephlinkMessage statusOf(const std::string& id, const std::string& channel, const Json& properties) {
  ZephlinkMessage status;
  status.setSourceId(id);
  status.setChannel(channel);
  status.setType(std::string("ConnectionStatus"));
  status.setMetaField("connected", true);
  status.setMetaField("properties", properties);
  return status;
}

TEST_F(ClientAgainstScriptedRelay, PropertiesFromTheRelayOrAFileAreKeptWithinTheByteCaps) {
  client->connect();
  ASSERT_TRUE(relay.frameOfType("connectionId"));
  ZephlinkMessage reply = handshakeReply("abcdefghij");
  // The same kind of bulky set goes in by three ways, each of which has to apply the caps: the
  // handshake reply, a member's announcement and a channel's file.
  reply.setMetaField("properties", bulkyProperties(PropertyLimits::kSession));
  relay.toClient(reply);
  ASSERT_TRUE(waitFor([&] { return channel->hasMember(client.get()); }));
  {
    SCOPED_TRACE("the client's own, from the handshake answer");
    expectFitted(*client->getProperties(), PropertyLimits::kSession);
  }

  // One byte over the cap in both cases, with different results: an id that is too long makes no
  // member at all, while an address that is too long costs only the address, which then reads
  // "?.?.?.?".
  ZephlinkMessage longId = statusOf(std::string(ZephlinkRemoteSession::kMaxIdBytes + 1, 'i'), channel->getName(), {});
  ZephlinkMessage farAway = statusOf("farAway", channel->getName(), {});
  farAway.setMetaField("remoteIP", std::string(ZephlinkRemoteSession::kMaxAddressBytes + 1, '1'));
  relay.toClient(longId);
  relay.toClient(farAway);
  // Sent after the other two, so once "bulky" is a member they have been handled, and the checks
  // on them need no wait of their own.
  relay.toClient(statusOf("bulky", channel->getName(), bulkyProperties(PropertyLimits::kSession)));
  ASSERT_TRUE(waitFor([&] { return channel->hasMember("bulky"); }));
  {
    SCOPED_TRACE("an announced member's");
    expectFitted(*ZephlinkRemoteSession::findRemoteSession("bulky")->getProperties(), PropertyLimits::kSession);
  }
  EXPECT_FALSE(channel->hasMember(*longId.getSourceId()));
  EXPECT_EQ(ZephlinkRemoteSession::findRemoteSession("farAway")->getRemoteIP(), "?.?.?.?");

  TempFolder folder;
  ZephlinkChannel::setChannelRoot(folder.str());
  std::filesystem::create_directory(folder.path() / "stored");
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before getChannel reads it.
  std::ofstream(folder.path() / "stored" / "properties.json") << bulkyProperties(PropertyLimits::kChannel).dump();
  {
    SCOPED_TRACE("a channel's, read back from its file");
    expectFitted(*ZephlinkChannel::getChannel("stored")->getProperties(), PropertyLimits::kChannel);
  }
}

// Each channel the relay could make here by naming it would be held until it idled out.
TEST_F(ClientAgainstScriptedRelay, UpdatesAndAnswersNamingChannelsNotHeldMakeNone) {
  join();
  // Counted after the join, so the channels the test itself needs are included and any difference
  // comes from the frames below.
  const size_t held = ZephlinkChannel::getChannels().size();
  auto update = [](const Json& channelName, const std::string& key) {
    return Json{{"type", "channel"}, {"id", channelName}, {"key", key}, {"new", "set"}};
  };
  Json updates = Json::array();
  for (int i = 0; i < 100; ++i) updates.push_back(update("new-" + std::to_string(i), "k"));
  updates.push_back(update(7, "k"));  // not a name: read as ""
  // Stands behind the 101 updates that name no held channel, to show that refusing those does not
  // stop the rest of the batch.
  updates.push_back(update(channel->getName(), "mode"));
  ZephlinkMessage change;
  change.setType(std::string("propertyChange"));
  change.setMetaField("updates", updates);
  ZephlinkMessage answer;
  answer.setType(std::string("response"));
  answer.setMetaField("response", "subscribe");
  answer.setChannel(std::string("unheld"));
  answer.setMetaField("channelProperties", Json{{"a", 1}});
  ZephlinkMessage last;
  // A marker with a key of its own: waiting for "mode" would say nothing about the answer, which
  // is sent after that update.
  last.setType(std::string("propertyChange"));
  last.setMetaField("updates", Json::array({update(channel->getName(), "done")}));
  relay.toClient(change);
  relay.toClient(answer);
  relay.toClient(last);
  // Frames are handled in order: once the last has been, so have the others.
  ASSERT_TRUE(waitFor([&] { return channel->getProperty("done").has_value(); }));
  EXPECT_EQ(channel->getProperty("mode"), Json("set"));
  EXPECT_EQ(ZephlinkChannel::getChannels().size(), held);
  // findChannel only looks; getChannel would make the very channel whose absence is checked.
  for (const char* name : {"new-0", "new-99", "", "unheld"}) EXPECT_FALSE(ZephlinkChannel::findChannel(name)) << name;
}

TEST(ClippedForLog, LongTextsKeepTheirHeadAndTailOnCharacterBoundaries) {
  EXPECT_EQ(clippedForLog("short"), "short");
  const std::string exact(kMaxLoggedTextBytes, 'a');
  EXPECT_EQ(clippedForLog(exact), exact);

  const std::string longText = "head" + std::string(10 * kMaxLoggedTextBytes, 'm') + "tail";
  std::string clipped = clippedForLog(longText);
  // The 64 bytes leave room for the note about the original size, which is added to the text that
  // is kept.
  EXPECT_LT(clipped.size(), kMaxLoggedTextBytes + 64);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // "head".
  EXPECT_EQ(clipped.rfind("head", 0), 0u);
  EXPECT_EQ(clipped.substr(clipped.size() - 4), "tail");
  EXPECT_NE(clipped.find("(" + std::to_string(longText.size()) + " bytes)"), std::string::npos);

  // Two-byte characters: with and without a byte before them, one cut or the other would fall inside one.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
  for (const std::string& text : {"x" + accents, accents}) {
    std::string cut = clippedForLog(text, 1002);
    EXPECT_LT(cut.size(), 1002u + 64);
    // Decoding replaces a broken sequence with U+FFFD, so a character cut in half would not
    // survive the round trip. The two texts, 6001 and 6000 bytes long, have their characters at
    // odd and at even offsets.
    EXPECT_EQ(QString::fromUtf8(cut.data(), static_cast<qsizetype>(cut.size())).toUtf8().toStdString(), cut);
  }
}

// Shows the cap on members held per client under a flood. The reply is the first frame, so the
// client has its id and its channel before the announcements come. A member of the test's own,
// there from the start, counts what the channel tells its local members.
TEST(ClientAgainstFloodingRelay, AnnouncementsWithoutEndLeaveABoundedNumberHeldAndShutdownDropsThem) {
  ZephlinkRemoteSession::init();
  auto channel = freshChannel("flooded");
  auto local = TestSession::make("localPage");
  channel->addMember(local);
  // Has to exceed kMaxPerParent, or the last member announced would be held too.
  constexpr int kAnnounced = 50000;
  std::vector<std::string> frames = {handshakeReply("abcdefghij").toString()};
  // Written as text: a message object draws a fresh id, which takes a millisecond each.
  auto status = [&](int member, bool connected) {
    const std::string id = "m" + std::to_string(member);
    // The message id is built from the member and the direction, m0in and m0out for instance, so
    // each frame has its own.
    return Json{{"__zephlink", {{"srcId", id}, {"msgId", id + (connected ? "in" : "out")}, {"channel", channel->getName()},
                                {"type", "ConnectionStatus"}, {"connected", connected}}}}.dump();
  };
  for (int i = 0; i < kAnnounced; ++i) frames.push_back(status(i, true));
  // Sent last: once the first member has left, every announcement before it was handled.
  frames.push_back(status(0, false));
  FloodingRelay relay(frames);
  auto client = ZephlinkClient::create(channel, relay.url(), fastOptions());
  client->connect();
  ASSERT_TRUE(waitFor([&] { return channel->hasMember("m1"); }));
  // Its departure is told to the local members last of all.
  ASSERT_TRUE(waitFor([&] { return local->ofType("ConnectionStatus").size() == ZephlinkRemoteSession::kMaxPerParent + 2; }, 120000));
  // With a cap of 1000, say: m0 to m999 are held and the rest refused, then m0 leaves, so 999
  // remain. The channel has those, the client and localPage, 1001 in all. localPage was told of
  // the client, 1000 arrivals and one departure, 1002 in all.
  EXPECT_EQ(ZephlinkRemoteSession::childCount(client.get()), ZephlinkRemoteSession::kMaxPerParent - 1);
  EXPECT_EQ(static_cast<size_t>(channel->memberCount()), ZephlinkRemoteSession::kMaxPerParent + 1);
  EXPECT_EQ(local->ofType("ConnectionStatus").size(), ZephlinkRemoteSession::kMaxPerParent + 2);
  // Its announcement came when the places were full, and the one that m0 freed is not filled
  // afterwards.
  EXPECT_FALSE(channel->hasMember("m" + std::to_string(kAnnounced - 1)));

  ZephlinkClient::runShutdownHooks();
  EXPECT_EQ(ZephlinkRemoteSession::childCount(client.get()), 0u);
  // Only localPage is left; the client went together with the members it had brought.
  EXPECT_EQ(channel->memberCount(), 1);
  ZephlinkChannel::shutdownHook();
}

// Accepts connections and drops each at once, counting them: a relay that is not up yet.
class RefusingListener {
 public:
  RefusingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections closed on this side can linger on the port, which a relay takes over after
    // stop(). On Linux the old socket needs this option for that as well as the new one.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "listen on loopback";
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // accept fails once stop() has shut the socket down, and that ends the loop. Each connection
      // is closed before any upgrade is answered, so the client's attempt fails.
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        ::close(client);
        ++accepted_;
      }
    });
  }
  ~RefusingListener() { stop(); }
  void stop() {
    // A test may stop the listener before the destructor does so again; the descriptor set to -1
    // makes the second call do nothing. As the thread blocks in accept, the order has to be
    // shutdown, join, close.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(ZephlinkClientStandalone, AFirstConnectThatFailsIsRetriedUntilTheRelayIsUp) {
  auto channel = freshChannel("brelvox-00-1A-2B-3C-4D-5E");
  RefusingListener notYet;
  int port = notYet.port();
  auto options = fastOptions();
  // Caps the pause between attempts, so that three of them fit easily into the wait below.
  options.maxRetryDelayMs = 100;
  auto client = ZephlinkClient::create(channel, "ws://127.0.0.1:" + std::to_string(port) + "/channel/", options);
  client->setAutoReconnect(true);
  client->connect();
  // Three connections are the first attempt and at least two retries.
  ASSERT_TRUE(waitFor([&] { return notYet.accepted() >= 3; }, 5000));
  // The keep-alive loop does not run while no link has been made; it is found running after the
  // join below.
  EXPECT_FALSE(client->isKeepAliveRunning());
  // Frees the port, which the relay process has to bind under the same number because the client
  // goes on trying that one.
  notYet.stop();

  RelayProcess relay(port);
  ASSERT_TRUE(relay.started());
  EXPECT_TRUE(waitFor([&] { return channel->hasMember(client.get()); }, 5000));
  EXPECT_TRUE(client->isKeepAliveRunning());
  // The client goes first: a relay stopped before it would look like an outage and set it
  // reconnecting.
  ZephlinkClient::runShutdownHooks();
  relay.stop();
}

TEST(ZephlinkClientStandalone, RetriesEndWithAutoReconnectOffOrAtShutdown) {
  auto channel = freshChannel("lonely");
  RefusingListener never;
  auto options = fastOptions();
  options.maxRetryDelayMs = 50;
  auto client = ZephlinkClient::create(channel, "ws://127.0.0.1:" + std::to_string(never.port()) + "/channel/", options);
  client->setAutoReconnect(false);
  client->connect();
  ASSERT_TRUE(waitFor([&] { return never.accepted() >= 1; }));
  // Here running out of time is the success: for 400 ms, eight times the longest retry delay, no
  // second connection may come.
  EXPECT_FALSE(waitFor([&] { return never.accepted() >= 2; }, 400));

  client->setAutoReconnect(true);
  client->connect();
  // The count runs on from the first part, so 3 means at least two new connections: the one asked
  // for and a retry.
  ASSERT_TRUE(waitFor([&] { return never.accepted() >= 3; }));
  ZephlinkClient::runShutdownHooks();  // joins the attempt, so no later one can come
  int afterShutdown = never.accepted();
  // Compared with the count at shutdown, since the number of retries before it is not fixed. 300
  // ms is six times the longest delay, time enough for a retry to show.
  EXPECT_FALSE(waitFor([&] { return never.accepted() > afterShutdown; }, 300));
}

}  // namespace
}  // namespace zephlink::test
