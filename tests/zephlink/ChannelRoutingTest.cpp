/*
 * Checks how a channel passes messages on to its members, with recording sessions in place of
 * sockets. The fixture gives each test a channel and one message listener; join adds members,
 * route hands in a message, and the assertions read what each session recorded. Payload messages
 * carry no type, so ofType("") separates them from the ConnectionStatus and propertyChange
 * messages around them. Recorders grow until they are cleared, so later counts in a test include
 * earlier deliveries.
 */
#include <gtest/gtest.h>

#include "TestSessions.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkRemoteSession.h"

namespace zephlink {
namespace {

using test::TestSession;

class ChannelRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name serves as channel name, so the members and listeners of one test do not show
    // up in the counts of another.
    channel = test::freshChannel(::testing::UnitTest::GetInstance()->current_test_info()->name());
    listener = std::make_shared<test::RecordingMessageListener>();
    channel->addMessageListener(listener);
  }
  // Properties are set before addMember, so the join status can already carry them. The clear
  // drops the statuses about members already present, but later joins add to received again, which
  // is why some tests clear once more.
  std::shared_ptr<TestSession> join(const std::string& id, Json properties = Json::object()) {
    auto s = TestSession::make(id);
    s->setProperties(std::move(properties));
    channel->addMember(s);
    s->received.clear();
    return s;
  }
  ZephlinkMessage message(const std::optional<std::string>& src = std::nullopt) {
    auto m = test::messageOn(channel->getName(), src);
    m["payload"] = 1;
    return m;
  }
  void route(const ZephlinkSessionPtr& sender, ZephlinkMessage m) { channel->onMessage(sender, m); }

  ZephlinkChannelPtr channel;
  std::shared_ptr<test::RecordingMessageListener> listener;
};

TEST_F(ChannelRouting, JoinsAndLeavesAreAnnouncedOnce) {
  auto channelListener = std::make_shared<test::RecordingChannelListener>();
  channel->addChannelListener(channelListener);
  auto a = join("A");
  auto b = join("B");
  // A has recorded B's join since its own clear; without this line its count below would be 2.
  a->received.clear();
  auto c = TestSession::make("C");
  channel->addMember(c);

  for (const auto& s : {a, b}) {
    auto status = s->ofType("ConnectionStatus");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].getSourceId(), "C");
    EXPECT_TRUE(status[0].optMetaField("connected"));
    EXPECT_EQ(status[0].meta()["remoteIP"], "127.0.0.2");
  }
  auto list = c->ofType("ConnectionStatus");
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> listed{*list[0].getSourceId(), *list[1].getSourceId()};
  EXPECT_EQ(listed, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(channelListener->joined.size(), 3u);

  // Neither the same session nor another object with the id C is taken in again. The 1 in A's
  // recorder is still the status of the first join.
  channel->addMember(c);
  channel->addMember(TestSession::make("C"));
  EXPECT_EQ(a->received.size(), 1u);
  EXPECT_EQ(channel->memberCount(), 3);

  a->received.clear();
  channel->removeMember(c);
  auto left = a->ofType("ConnectionStatus");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].optMetaField("connected"));
  EXPECT_EQ(channelListener->left.size(), 1u);
  channel->removeMember(c);
  EXPECT_EQ(a->received.size(), 1u);
  EXPECT_EQ(channelListener->left.size(), 1u);
}

// A status is made once for all recipients; a newcomer's burst carries a bounded part of what the
// members hold, the rest given on request; at shutdown a leave is announced to no one.
TEST_F(ChannelRouting, AJoinCostsOneTextAndTheNewcomersBurstIsBounded) {
  // Each property object dumps to a little more than a quarter of the limit, as {"load":"..."}
  // adds 11 bytes to the x's. Three fit and a fourth would pass the limit, so 5 - 3 = 2 members
  // are marked as withheld.
  const size_t each = ZephlinkChannel::kMaxJoinBurstPropertyBytes / 4;
  std::vector<std::shared_ptr<TestSession>> big;
  for (int i = 0; i < 5; ++i) {
    big.push_back(TestSession::make("big" + std::to_string(i)));
    big.back()->setProperties(Json{{"load", std::string(each, 'x')}});
    channel->addMember(big.back());
  }
  for (const auto& s : big) s->prepared.clear();
  auto newcomer = TestSession::make("N");
  channel->addMember(newcomer);
  // Collects addresses, not contents: one entry for five members shows that they were all handed
  // the same string object.
  std::set<const std::string*> texts;
  for (const auto& s : big) {
    ASSERT_EQ(s->prepared.size(), 1u);
    texts.insert(s->prepared.items()[0].get());
  }
  EXPECT_EQ(texts.size(), 1u);

  size_t carried = 0;
  std::vector<std::string> withheld;
  for (const auto& status : newcomer->ofType("ConnectionStatus")) {
    if (status.findMeta("properties")) carried += status.findMeta("properties")->dump().size();
    if (status.optMetaField("propertiesWithheld")) withheld.push_back(*status.getSourceId());
  }
  EXPECT_EQ(newcomer->ofType("ConnectionStatus").size(), big.size());
  EXPECT_LE(carried, ZephlinkChannel::kMaxJoinBurstPropertyBytes);
  ASSERT_EQ(withheld.size(), 2u);
  EXPECT_EQ((*channel->memberProperties(withheld[0]))["load"].get<std::string>().size(), each);
  EXPECT_FALSE(channel->memberProperties("nobody"));

  big[0]->received.clear();
  channel->removeMember(newcomer, false);
  EXPECT_FALSE(channel->hasMember("N"));
  EXPECT_TRUE(big[0]->ofType("ConnectionStatus").empty());
}

TEST_F(ChannelRouting, PlainBroadcastGoesToRootMembersExceptTheSourcesConnection) {
  auto p = join("P");
  auto q = join("Q");
  auto r = test::announce(p, "R", channel->getName());
  ASSERT_TRUE(r);
  p->received.clear();
  q->received.clear();

  // R's message came in through P, so P is left out although it is not the source; Q gets the only
  // copy. The hops entry is the host name that freshChannel sets.
  route(r, message("R"));
  EXPECT_EQ(q->ofType("").size(), 1u);
  EXPECT_EQ(p->ofType("").size(), 0u);
  ASSERT_EQ(listener->messages.size(), 1u);
  EXPECT_EQ(listener->messages.items()[0].meta()["hops"], Json::parse(R"(["testhost"])"));

  // A message of a root member: not to itself, and never to the remote member (no root connection).
  route(q, message("Q"));
  EXPECT_EQ(q->ofType("").size(), 1u);
  EXPECT_EQ(p->ofType("").size(), 1u);
  EXPECT_FALSE(p->ofType("")[0].hasMetaField("dstId"));
  EXPECT_EQ(listener->messages.size(), 2u);
}

TEST_F(ChannelRouting, WhereFilterAddressesACopyToEveryMatchingMember) {
  auto a = join("A", {{"role", "player"}});
  auto b = join("B", {{"role", "screen"}});
  auto p = join("P");
  // R matches the filter from behind P, while P itself has no role. P's connection thus carries
  // one copy, addressed to R.
  auto r = test::announce(p, "R", channel->getName(), {{"role", "player"}});
  auto q = join("Q");
  p->received.clear();

  auto m = message("Q");
  m.setMetaField("where", Json{{"role", "player"}});
  route(q, m);
  ASSERT_EQ(a->ofType("").size(), 1u);
  EXPECT_EQ(a->ofType("")[0].getTargetId(), "A");
  EXPECT_FALSE(a->ofType("")[0].hasMetaField("where"));
  EXPECT_EQ(b->ofType("").size(), 0u);
  ASSERT_EQ(p->ofType("").size(), 1u);
  EXPECT_EQ(p->ofType("")[0].getTargetId(), "R");
  EXPECT_FALSE(listener->messages.items()[0].hasMetaField("where"));

  // A filter that is no object matches nobody; it does not turn the message into a plain
  // broadcast. The listener still hears it, with the field removed.
  auto notObject = message("Q");
  notObject.setMetaField("where", "player");
  route(q, notObject);
  EXPECT_EQ(a->ofType("").size(), 1u);
  EXPECT_FALSE(listener->messages.items()[1].hasMetaField("where"));

  // A sender that matches its own filter does not get the message back.
  auto own = message("A");
  own.setMetaField("where", Json{{"role", "player"}});
  route(a, own);
  EXPECT_EQ(a->ofType("").size(), 1u);
  EXPECT_EQ(p->ofType("").size(), 2u);
}

TEST_F(ChannelRouting, TargetedMessagesReachOnlyTheirMember) {
  auto a = join("A");
  auto b = join("B");
  auto m = message("A");
  m.setTargetId(std::string("B"));
  route(a, m);
  ASSERT_EQ(b->ofType("").size(), 1u);
  EXPECT_EQ(b->ofType("")[0].getTargetId(), "B");
  EXPECT_EQ(a->ofType("").size(), 0u);

  // An unknown target does not fall back to a broadcast: B stays at 1. The listener has heard both
  // messages, so it does not depend on a delivery.
  auto lost = message("A");
  lost.setTargetId(std::string("nobody"));
  route(a, lost);
  EXPECT_EQ(b->ofType("").size(), 1u);
  EXPECT_EQ(listener->messages.size(), 2u);
}

TEST_F(ChannelRouting, MessageNeverGoesBackThroughTheConnectionItCameIn) {
  auto p = join("P");
  auto q = join("Q");
  auto r1 = test::announce(p, "R1", channel->getName());
  auto r2 = test::announce(p, "R2", channel->getName());
  p->received.clear();
  q->received.clear();

  auto toSibling = message("R1");
  toSibling.setTargetId(std::string("R2"));
  route(r1, toSibling);
  EXPECT_EQ(p->ofType("").size(), 0u);

  // Here the source id names no member, so it cannot tell whom to leave out. The session given to
  // onMessage does: P is skipped and Q served.
  auto relayed = message("elsewhere");
  route(p, relayed);
  EXPECT_EQ(p->ofType("").size(), 0u);
  EXPECT_EQ(q->ofType("").size(), 1u);
  EXPECT_EQ(listener->messages.size(), 2u);
}

// With a collector set, a member's broadcast goes to the collector alone, and the others hear what
// the collector sends. The flag tells the way taken: collectorAbsorbed going in, collectorTargeted
// to one member, collectorBroadcast to the rest.
TEST_F(ChannelRouting, CollectorTakesPartInEveryDelivery) {
  auto k = join("K");
  auto m = join("M");
  auto n = join("N");
  channel->setCollector(k);

  route(m, message("M"));
  ASSERT_EQ(k->ofType("").size(), 1u);
  EXPECT_TRUE(k->ofType("")[0].optMetaField("collectorAbsorbed"));
  EXPECT_EQ(n->ofType("").size(), 0u);

  auto targeted = message("K");
  targeted.setTargetId(std::string("M"));
  route(k, targeted);
  ASSERT_EQ(m->ofType("").size(), 1u);
  EXPECT_TRUE(m->ofType("")[0].optMetaField("collectorTargeted"));
  EXPECT_EQ(n->ofType("").size(), 0u);

  route(k, message("K"));
  EXPECT_EQ(m->ofType("").size(), 2u);
  ASSERT_EQ(n->ofType("").size(), 1u);
  EXPECT_TRUE(n->ofType("")[0].optMetaField("collectorBroadcast"));
  EXPECT_EQ(k->ofType("").size(), 1u);

  // Another session object with the same id must not clear the collector; removing the session
  // that was set does.
  channel->removeMember(TestSession::make("K"));
  EXPECT_TRUE(channel->hasCollector());
  channel->removeMember(k);
  EXPECT_FALSE(channel->hasCollector());
}

TEST_F(ChannelRouting, SetChannelPropertyResolvesPayloadPaths) {
  auto a = join("A");
  auto b = join("B");
  auto m = message("A");
  m["song"] = Json{{"title", "X"}};
  // A string value is tried as a path into the payload: song.title gives X, while missing.path
  // finds nothing and is stored as plain text. The number 5 is stored as it is, and the entry with
  // the empty key is dropped, leaving 3 updates out of 4.
  m.setMetaField("setChannelProperty", Json{{"title", "song.title"}, {"other", "missing.path"}, {"", 1}, {"n", 5}});
  route(a, m);
  auto properties = channel->getProperties();
  EXPECT_EQ((*properties)["title"], "X");
  EXPECT_EQ((*properties)["other"], "missing.path");
  EXPECT_EQ((*properties)["n"], 5);
  EXPECT_FALSE(properties->contains(""));

  auto changes = b->ofType("propertyChange");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].meta()["updates"].size(), 3u);
  EXPECT_EQ(changes[0].getSourceId(), "A");
  ASSERT_EQ(b->ofType("").size(), 1u);
  EXPECT_FALSE(b->ofType("")[0].hasMetaField("setChannelProperty"));
  EXPECT_TRUE(channel->isPropertiesDirty());

  auto bad = message("A");
  bad.setMetaField("setChannelProperty", "title");
  EXPECT_THROW(route(a, bad), std::invalid_argument);
}

TEST_F(ChannelRouting, SignalStrengthsGoIntoTheSendersProperties) {
  auto a = join("A");
  auto m = message("A");
  // A number is taken over as it stands, a value that is no number becomes -120, and a plain rssi
  // field is not taken over.
  m.setMetaField("wifi_rssi", -70);
  m.setMetaField("ble_rssi", "weak");
  m.setMetaField("rssi", -10);
  route(a, m);
  auto properties = a->getProperties();
  EXPECT_EQ((*properties)["wifi_rssi"], -70);
  EXPECT_EQ((*properties)["ble_rssi"], -120);
  EXPECT_FALSE(properties->contains("rssi"));
}

TEST_F(ChannelRouting, MidiProgramChangesBecomeChannelProperties) {
  auto a = join("A");
  channel->setProperty("midi", Json::parse(R"({"channel": {"1": {"program": 9}}, "other": true})"));
  auto midi = [&](Json data) {
    auto m = message("A");
    m.setType(std::string("midi"));
    m.setMetaField("data", data);
    route(a, m);
  };
  // 0xC2 is a MIDI program change: the high half C is the command, the low half 2 the channel
  // counted from 0, stored under "3" counted from 1. 0x92 is a note-on for the same channel and
  // must leave program 5 alone.
  midi(Json::array({0xC2, 5, 0}));
  midi(Json::array({0x92, 60, 100}));
  EXPECT_EQ(channel->getProperty("midi"),
            Json::parse(R"({"channel": {"1": {"program": 9}, "3": {"program": 5}}, "other": true})"));

  auto noData = message("A");
  noData.setType(std::string("midi"));
  EXPECT_THROW(route(a, noData), std::invalid_argument);
}

TEST_F(ChannelRouting, DiagnosticsAreDigestedOnTheDebugChannel) {
  auto debug = ZephlinkChannel::getChannel(std::string("zephlinkDebug"));
  auto watcher = TestSession::make("watcher");
  debug->addMember(watcher);
  auto a = join("abc");

  auto warning = message("abc");
  warning.setType(std::string("warning"));
  route(a, warning);
  auto error = message("abc");
  error.setType(std::string("error"));
  error["text"] = "disk full";
  route(a, error);
  // Takes everything the watcher got, so 2 means one digest per message and nothing else. The text
  // joins channel name, source id, type in capitals and the text field, or a fixed phrase where
  // that field is absent.
  auto digests = watcher->received.items();
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0]["text"], channel->getName() + "(abc) WARNING - No details provided");
  EXPECT_EQ(digests[0].getType(), "warning");
  EXPECT_EQ(digests[1]["text"], channel->getName() + "(abc) ERROR - disk full");

  auto onDebug = test::messageOn("zephlinkDebug", "abc");
  onDebug.setType(std::string("info"));
  debug->onMessage(nullptr, onDebug);
  // Routed there itself it is delivered, and no digest of it is made.
  ASSERT_EQ(watcher->received.size(), 3u);
  EXPECT_FALSE(watcher->received.items()[2].contains("text"));
}

TEST_F(ChannelRouting, SpecialTypesAndForeignChannels) {
  auto a = join("A");
  auto b = join("B");

  auto change = message("A");
  change.setType(std::string("propertyChange"));
  route(a, change);
  EXPECT_EQ(b->ofType("").size(), 0u);
  EXPECT_EQ(listener->messages.size(), 1u);

  // A message for another channel, or with no channel at all, stops before the listeners: their
  // count stays 1.
  route(a, test::messageOn("someOtherChannel", "A"));
  ZephlinkMessage unnamed;
  route(a, unnamed);
  EXPECT_EQ(b->ofType("").size(), 0u);
  EXPECT_EQ(listener->messages.size(), 1u);

  auto c = TestSession::make("C");
  auto joinMessage = message("C");
  joinMessage.setType(std::string("ConnectionStatus"));
  joinMessage.setMetaField("connected", true);
  route(c, joinMessage);
  EXPECT_TRUE(channel->hasMember(c.get()));
  // Text that does not read as true counts as not connected, so "maybe" removes C.
  joinMessage.setMetaField("connected", "maybe");
  route(c, joinMessage);
  EXPECT_FALSE(channel->hasMember(c.get()));
}

TEST_F(ChannelRouting, FailingDeliveryLeavesTheOthersServed) {
  auto broken = join("broken");
  // Set after the join, and thrown before the message is recorded. The join statuses of B and C
  // hit it too, so joins have to survive a failing member just as broadcasts do.
  broken->onSend = [](const ZephlinkMessage&) { throw std::runtime_error("socket gone"); };
  auto b = join("B");
  auto c = join("C");
  route(nullptr, message());
  EXPECT_EQ(b->ofType("").size(), 1u);
  EXPECT_EQ(c->ofType("").size(), 1u);
  EXPECT_EQ(listener->sessions.items()[0], nullptr);
}

TEST_F(ChannelRouting, MessageListenersAreCalledOncePerMessage) {
  auto a = join("A");
  auto second = std::make_shared<test::RecordingMessageListener>();
  channel->addMessageListener(second);
  // A repeated registration must not double the calls, and the one removal below undoes both.
  channel->addMessageListener(second);
  for (int i = 0; i < 3; ++i) route(a, message("A"));
  EXPECT_EQ(listener->messages.size(), 3u);
  EXPECT_EQ(second->messages.size(), 3u);
  channel->removeMessageListener(second);
  route(a, message("A"));
  EXPECT_EQ(second->messages.size(), 3u);
  EXPECT_EQ(listener->sessions.items()[0], a);
}

}  // namespace
}  // namespace zephlink
