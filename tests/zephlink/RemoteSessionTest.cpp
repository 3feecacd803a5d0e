/*
 * Checks the life of sessions that stand for members behind another connection. A ConnectionStatus
 * message routed through a parent creates such a session and joins it to the named channel; later
 * messages from the same source find it again, and leaving its last channel or losing its parent
 * ends it. In the fixture, parent carries the far members and other is a plain channel member that
 * shows what gets forwarded. Sessions are registered by connection id, outside the fixture's own
 * members.
 */
#include "zephlink/ZephlinkRemoteSession.h"

#include <gtest/gtest.h>

#include "TestSessions.h"

namespace zephlink {
namespace {

using test::TestSession;

// Both local sessions join before their recorders are cleared, so the tests count from zero.
class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    channel = test::freshChannel(::testing::UnitTest::GetInstance()->current_test_info()->name());
    parent = TestSession::make("parent");
    // Remote sessions report their parent's default channel as their own, so the tests on it need
    // this set.
    parent->defaultChannel = channel;
    other = TestSession::make("other");
    channel->addMember(parent);
    channel->addMember(other);
    parent->received.clear();
    other->received.clear();
  }
  // The message has no type, so ofType("") finds it and keeps it apart from the ConnectionStatus
  // traffic.
  ZephlinkMessage from(const std::string& src) {
    auto m = test::messageOn(channel->getName(), src);
    m["payload"] = src;
    return m;
  }
  ZephlinkChannelPtr channel;
  std::shared_ptr<TestSession> parent;
  std::shared_ptr<TestSession> other;
};

TEST_F(RemoteSession, AnnouncedMembersJoinAndUnannouncedOnesAreNotHeard) {
  // A source that was not announced yields no session and its message is not forwarded. A leave
  // notice for an unknown id does not create a session either.
  EXPECT_EQ(ZephlinkRemoteSession::handleRoutedMessage(parent, from("ghost")), nullptr);
  EXPECT_EQ(test::announce(parent, "ghost", channel->getName(), Json::object(), false), nullptr);
  EXPECT_EQ(other->ofType("").size(), 0u);

  auto far = test::announce(parent, "far", channel->getName(), {{"role", "page"}});
  ASSERT_TRUE(far);
  EXPECT_TRUE(channel->hasMember(far.get()));
  // The announcement carried no remoteIP, so the address reads as this placeholder.
  EXPECT_EQ(far->getRemoteIP(), "?.?.?.?");
  EXPECT_EQ(far->getDefaultChannel(), channel);
  auto joined = other->ofType("ConnectionStatus");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].getSourceId(), "far");
  // The join is told to the other members but not sent back to the parent it came through.
  EXPECT_EQ(parent->ofType("ConnectionStatus").size(), 0u);
  // Announcing a known id again returns the existing session.
  EXPECT_EQ(test::announce(parent, "far", channel->getName()), far);
  EXPECT_TRUE(ZephlinkRemoteSession::isChild(parent.get(), std::string("far")));
  EXPECT_FALSE(ZephlinkRemoteSession::isChild(other.get(), std::string("far")));
  EXPECT_TRUE(parent->containsConnectionId(std::string("far")));

  auto listener = std::make_shared<test::RecordingMessageListener>();
  far->addMessageListener(listener);
  // Adding the same listener twice must not double the delivery; one message is recorded below.
  far->addMessageListener(listener);
  EXPECT_EQ(ZephlinkRemoteSession::handleRoutedMessage(parent, from("far")), far);
  EXPECT_EQ(other->ofType("").size(), 1u);
  EXPECT_EQ(parent->ofType("").size(), 0u);
  ASSERT_EQ(listener->messages.size(), 1u);
  EXPECT_EQ(listener->sessions.items()[0], far);
}

TEST_F(RemoteSession, MessagesOfAnotherSourceAreIgnored) {
  auto far = test::announce(parent, "far", channel->getName());
  Json before = far->toJSONObject();
  // The announcement itself is the first message counted as received.
  EXPECT_EQ(before["rx"], 1);
  // Handing the message straight to the session bypasses the lookup by source. The session checks
  // the source itself: a foreign message is neither counted nor forwarded.
  far->handleMessage(from("someoneElse"));
  EXPECT_EQ(far->toJSONObject()["rx"], 1);
  EXPECT_EQ(other->ofType("").size(), 0u);
}

TEST_F(RemoteSession, StatusViewsAndPropertiesTellItsState) {
  // Built directly, without an announcement, this session has no traffic, no address and no
  // connected state. Counters at zero and an unknown address are left out of its views rather than
  // shown empty.
  auto far = std::make_shared<ZephlinkRemoteSession>(parent, "solo");
  Json status = far->toJSONObject();
  EXPECT_FALSE(status.contains("rx"));
  EXPECT_FALSE(status.contains("tx"));
  EXPECT_EQ(status["defaultChannel"], channel->getName());
  EXPECT_FALSE(far->getProperties()->contains("_remoteIP"));
  EXPECT_EQ((*far->getProperties())["_class"], "ZephlinkRemoteSession");
  EXPECT_EQ((*far->getProperties())["_parentConnectionId"], "parent");
  EXPECT_FALSE(far->isConnected());
  EXPECT_FALSE(far->isRootConnection());

  auto joined = test::announce(parent, "joined", channel->getName(), {{"seat", 1}});
  // This second status has no "properties" field, so the seat from the announcement must survive
  // it while the address is added.
  auto status2 = test::messageOn(channel->getName(), "joined");
  status2.setType(std::string("ConnectionStatus"));
  status2.setMetaField("connected", true);
  status2.setMetaField("remoteIP", "127.0.0.9");
  ZephlinkRemoteSession::handleRoutedMessage(parent, status2);
  EXPECT_TRUE(joined->isConnected());
  EXPECT_EQ((*joined->getProperties())["_remoteIP"], "127.0.0.9");
  EXPECT_EQ((*joined->getProperties())["seat"], 1);
  joined->send(ZephlinkMessage());
  Json view = joined->toJSONObject();
  // Two received are the announcement and the second status; one sent is the empty message above.
  EXPECT_EQ(view["rx"], 2);
  EXPECT_EQ(view["tx"], 1);
  EXPECT_EQ(view["channels"], Json::array({channel->getName()}));
}

TEST_F(RemoteSession, SendGoesThroughTheParentAddressedToTheMember) {
  auto far = test::announce(parent, "far", channel->getName());
  parent->received.clear();
  ZephlinkMessage m;
  m.setTargetId(std::string("somebodyElse"));
  far->send(m);
  // The parent gets the message with the target replaced by the far member and the missing channel
  // filled in. The caller's own message keeps its target, as the change is made on a copy.
  ASSERT_EQ(parent->received.size(), 1u);
  auto sent = parent->received.items()[0];
  EXPECT_EQ(sent.getTargetId(), "far");
  EXPECT_EQ(sent.getChannel(), channel->getName());
  EXPECT_EQ(m.getTargetId(), "somebodyElse");
}

TEST_F(RemoteSession, LeavingTheLastChannelUnregisters) {
  auto second = ZephlinkChannel::getChannel(channel->getName() + "-second");
  auto far = test::announce(parent, "far", channel->getName());
  test::announce(parent, "far", second->getName());
  // Leaving one of two channels keeps the session registered, because it is still a member of the
  // second.
  test::announce(parent, "far", channel->getName(), Json::object(), false);
  EXPECT_FALSE(channel->hasMember(far.get()));
  EXPECT_EQ(ZephlinkRemoteSession::findRemoteSession("far"), far);
  // One join and one leave: other is not in the second channel, so it hears nothing of what
  // happens there.
  ASSERT_EQ(other->ofType("ConnectionStatus").size(), 2u);
  EXPECT_FALSE(other->ofType("ConnectionStatus")[1].optMetaField("connected"));

  test::announce(parent, "far", second->getName(), Json::object(), false);
  EXPECT_EQ(ZephlinkRemoteSession::findRemoteSession("far"), nullptr);
  auto again = test::announce(parent, "far", channel->getName());
  // The old session is still held by far, so its address cannot be reused and the inequality
  // really shows a new object.
  EXPECT_NE(again, far);
}

TEST_F(RemoteSession, RemovingAParentRemovesItsChildren) {
  auto one = test::announce(parent, "one", channel->getName());
  auto two = test::announce(parent, "two", channel->getName());
  auto foreign = test::announce(other, "foreign", channel->getName());
  EXPECT_EQ(ZephlinkRemoteSession::children(parent.get()).size(), 2u);
  other->received.clear();

  // Removing a parent takes its remote members along, while foreign stays because it sits behind
  // other.
  ZephlinkChannel::removeFromAllChannels(parent);
  EXPECT_FALSE(channel->hasMember(one.get()));
  EXPECT_FALSE(channel->hasMember(two.get()));
  EXPECT_TRUE(channel->hasMember(foreign.get()));
  EXPECT_TRUE(ZephlinkRemoteSession::children(parent.get()).empty());
  // Three departures are announced: the parent and its two children.
  EXPECT_EQ(other->ofType("ConnectionStatus").size(), 3u);
}

}  // namespace
}  // namespace zephlink
