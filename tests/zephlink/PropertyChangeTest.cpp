/*
 * Exercises property change messages: building update records, applying them to channels and
 * sessions, and broadcasting the result to channel members. A message collects records through
 * addUpdate, processUpdates applies them and sends the affected channels their share, and
 * forChannel computes such a share. The cases watch the effect from two sides: the properties
 * stored on the target, and the messages or events captured by recording sessions and listeners.
 * Joins and setProperty calls produce traffic too, so recorders are cleared after the setup and
 * before the counted part.
 */
#include "zephlink/ZephlinkPropertyChangeMessage.h"

#include <gtest/gtest.h>

#include "TestSessions.h"

namespace zephlink {
namespace {

using test::TestSession;

// Channels are looked up by name in a registry shared by the whole process, so both names are
// built from the running test's name. Properties or members left by one case then cannot disturb
// another.
class PropertyChange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    lobby = test::freshChannel(name + "-lobby");
    hall = test::freshChannel(name + "-hall");
  }
  ZephlinkChannelPtr lobby;
  ZephlinkChannelPtr hall;
};

TEST_F(PropertyChange, NewMessagesHoldTheirUpdates) {
  ZephlinkPropertyChangeMessage change;
  // The two entries are the message id and the type; "updates" appears with the first addUpdate.
  EXPECT_EQ(change.meta().size(), 2u);
  EXPECT_EQ(change.getType(), "propertyChange");
  // An absent old value leaves "old" out of the record altogether instead of writing null, which
  // the exact comparison below depends on.
  change.addUpdate(*lobby, "volume", std::nullopt, Json(5));
  EXPECT_EQ(change.meta()["updates"], Json::array({{{"type", "channel"}, {"id", lobby->getName()}, {"key", "volume"}, {"new", 5}}}));

  ZephlinkMessage received = test::messageOn("elsewhere", "sender");
  received["payload"] = true;
  received.setMetaField("updates", change.meta()["updates"]);
  // Rebuilding from a received message takes over the source and the updates, but drops the
  // channel and payload and draws a new id. The result is a new message about the same changes,
  // not a copy.
  ZephlinkPropertyChangeMessage rebuilt(received);
  EXPECT_EQ(rebuilt.getSourceId(), "sender");
  EXPECT_EQ(rebuilt.meta()["updates"], change.meta()["updates"]);
  EXPECT_FALSE(rebuilt.getChannel());
  EXPECT_FALSE(rebuilt.contains("payload"));
  EXPECT_NE(rebuilt.getMsgId(), received.getMsgId());
}

TEST_F(PropertyChange, ChannelUpdatesAreAppliedAndBroadcastOncePerChannel) {
  auto inLobby = TestSession::make("inLobby");
  auto inHall = TestSession::make("inHall");
  lobby->addMember(inLobby);
  hall->addMember(inHall);
  lobby->setProperty("prop", Json::parse(R"({"x": 1, "y": {"p": 1}})"));
  // The setProperty above was itself announced to the lobby, and would make the count of one below
  // come out as two.
  inLobby->received.clear();

  ZephlinkPropertyChangeMessage change;
  change.setSourceId(std::string("someone"));
  change.addUpdate(*lobby, "prop", lobby->getProperty("prop"), Json::parse(R"({"y": {"q": 2}})"));
  // A record with neither old nor new value changes nothing here but still travels, so the lobby's
  // message holds two records: "prop" and "gone".
  change.addUpdate(*lobby, "gone", std::nullopt, std::nullopt);
  change.addUpdate(*hall, "title", std::nullopt, Json("T"));
  // An entry that is not an object is skipped without stopping the others. Of the four entries,
  // two go to the lobby and one to the hall.
  change.getZephlinkMeta()["updates"].push_back("not a record");
  // Channel updates are applied without a session; the session argument matters for session
  // records.
  change.processUpdates(nullptr);

  // Objects are merged in depth: y had p, the update brings q, and both remain, as does x, which
  // the update does not mention.
  EXPECT_EQ(lobby->getProperty("prop"), Json::parse(R"({"x": 1, "y": {"p": 1, "q": 2}})"));
  EXPECT_EQ(hall->getProperty("title"), "T");
  auto lobbyChanges = inLobby->ofType("propertyChange");
  ASSERT_EQ(lobbyChanges.size(), 1u);
  EXPECT_EQ(lobbyChanges[0].meta()["updates"].size(), 2u);
  EXPECT_EQ(lobbyChanges[0].getChannel(), lobby->getName());
  EXPECT_EQ(lobbyChanges[0].getSourceId(), "someone");
  ASSERT_EQ(inHall->ofType("propertyChange").size(), 1u);
  EXPECT_EQ(inHall->ofType("propertyChange")[0].meta()["updates"].size(), 1u);

  // A value that is not an object replaces the stored object outright, and an absent new value
  // removes the property.
  lobby->firePropertyChange("prop", std::nullopt, Json(5));
  EXPECT_EQ(lobby->getProperty("prop"), 5);
  lobby->firePropertyChange("prop", std::nullopt, std::nullopt);
  EXPECT_FALSE(lobby->getProperty("prop"));
}

TEST_F(PropertyChange, UnknownChannelsAreCreated) {
  std::string name = lobby->getName() + "-new";
  ZephlinkPropertyChangeMessage change;
  change.getZephlinkMeta()["updates"] = Json::array({{{"type", "channel"}, {"id", name}, {"key", "k"}, {"new", 1}}});
  change.processUpdates(nullptr);
  auto created = ZephlinkChannel::getChannel(name);
  // getChannel creates a missing channel itself, so getting one back proves nothing. The stored
  // value shows that processUpdates had already created the channel and written to it.
  EXPECT_EQ(created->getProperty("k"), 1);
}

TEST_F(PropertyChange, SessionUpdatesReachTheSessionAndItsChannels) {
  auto client = TestSession::make("client");
  auto other = TestSession::make("other");
  auto watcher = TestSession::make("watcher");
  for (const auto& s : {client, other, watcher}) lobby->addMember(s);
  hall->addMember(client);
  // The far member sits behind client, which makes it a session that client may speak for in the
  // updates below.
  auto far = test::announce(client, "far", lobby->getName());
  watcher->received.clear();
  auto told = std::make_shared<test::Recorder<brelvox::PropertyChangeEvent>>();
  client->addPropertyChangeListener(brelvox::makePropertyChangeListener([told](const auto& e) { told->add(e); }));

  ZephlinkPropertyChangeMessage change;
  // The three records cover the three relations to the session handed to processUpdates: the
  // session itself, an unrelated member, and a remote member behind it. The first and third are
  // applied, the second is not.
  change.addUpdate(*client, "description", std::nullopt, Json("Brelvox"));
  change.addUpdate(*other, "skipped", std::nullopt, Json(1));
  change.addUpdate(*far, "seat", std::nullopt, Json(3));
  change.processUpdates(client);

  EXPECT_EQ((*client->getProperties())["description"], "Brelvox");
  EXPECT_FALSE(other->getProperties()->contains("skipped"));
  EXPECT_EQ((*far->getProperties())["seat"], 3);
  // The listener on client hears its own change and not the one made to far.
  ASSERT_EQ(told->size(), 1u);
  EXPECT_EQ(told->items()[0].newValue, Json("Brelvox"));
  auto lobbyChanges = watcher->ofType("propertyChange");
  ASSERT_EQ(lobbyChanges.size(), 1u);
  // The broadcast is selected by channel membership, not by what was applied: the refused record
  // for other is still among the three, since other is in the lobby.
  EXPECT_EQ(lobbyChanges[0].meta()["updates"].size(), 3u);

  // The same value again changes nothing and announces nothing; 1 and 1.0 differ.
  watcher->received.clear();
  ZephlinkPropertyChangeMessage again;
  // The claimed old value differs from the new one, yet nothing is sent. The comparison is with
  // the value the session holds, not with the record's "old".
  again.addUpdate(*client, "description", Json("old"), Json("Brelvox"));
  again.processUpdates(client);
  EXPECT_EQ(watcher->received.size(), 0u);
  EXPECT_EQ(told->size(), 1u);
  ZephlinkPropertyChangeMessage fraction;
  // 3 and 3.0 are equal as numbers, but the change of number type counts as a change and is
  // broadcast.
  fraction.addUpdate(*far, "seat", Json(3), Json(3.0));
  fraction.processUpdates(client);
  EXPECT_EQ(watcher->ofType("propertyChange").size(), 1u);
}

TEST_F(PropertyChange, ForChannelKeepsOnlyWhatConcernsIt) {
  auto member = TestSession::make("member");
  lobby->addMember(member);
  ZephlinkPropertyChangeMessage change;
  change.setSourceId(std::string("src"));
  change.addUpdate(*lobby, "a", std::nullopt, Json(1));
  change.addUpdate(*hall, "b", std::nullopt, Json(2));
  change.addUpdate(*member, "c", std::nullopt, Json(3));
  // The lobby's share is its own record "a" plus "c", because member has joined it; "b" belongs to
  // the hall and is dropped. Channel and source are filled in for sending.
  auto forLobby = change.forChannel(*lobby);
  EXPECT_EQ(forLobby.meta()["updates"].size(), 2u);
  EXPECT_EQ(forLobby.getChannel(), lobby->getName());
  EXPECT_EQ(forLobby.getSourceId(), "src");

  auto other = ZephlinkChannel::getChannel(lobby->getName() + "-unrelated");
  // With nothing to report the result has no "updates" key at all, rather than an empty array, so
  // the key's presence tells whether there is something to send.
  auto none = change.forChannel(*other);
  EXPECT_TRUE(none.isType("propertyChange"));
  EXPECT_FALSE(none.hasMetaField("updates"));
  EXPECT_EQ(none.getSourceId(), "src");
}

TEST_F(PropertyChange, ChannelListenersHearRealChangesOnly) {
  auto all = std::make_shared<test::Recorder<brelvox::PropertyChangeEvent>>();
  auto named = std::make_shared<test::Recorder<brelvox::PropertyChangeEvent>>();
  lobby->addPropertyChangeListener(brelvox::makePropertyChangeListener([all](const auto& e) { all->add(e); }));
  lobby->addPropertyChangeListener("x", brelvox::makePropertyChangeListener([named](const auto& e) { named->add(e); }));
  auto member = TestSession::make("member");
  lobby->addMember(member);
  member->received.clear();

  lobby->setProperty("o", Json::parse(R"({"a": 1})"));
  lobby->setProperty("o", Json::parse(R"({"b": 2})"));
  lobby->setProperty("x", Json(1));
  lobby->setProperty("x", Json(1));
  EXPECT_EQ(lobby->getProperty("o"), Json::parse(R"({"a": 1, "b": 2})"));
  // The three events are o set, o extended and x set; the second x = 1 is no change. The listener
  // registered for "x" hears one of them.
  EXPECT_EQ(all->size(), 3u);
  // The event carries the value as passed in, not the merged object that is stored.
  EXPECT_EQ(all->items()[1].newValue, Json::parse(R"({"b": 2})"));
  EXPECT_EQ(named->size(), 1u);
  // Every setProperty is announced, an unchanged value included.
  EXPECT_EQ(member->ofType("propertyChange").size(), 4u);

  // Merging several properties sends one message with a record per key: the fifth message holds
  // two.
  lobby->mergeProperties(Json{{"m1", 1}, {"m2", 2}});
  ASSERT_EQ(member->ofType("propertyChange").size(), 5u);
  EXPECT_EQ(member->ofType("propertyChange")[4].meta()["updates"].size(), 2u);
  // Merging nothing sends nothing, so the sixth message counted below comes from removeProperty.
  lobby->mergeProperties(std::nullopt);
  lobby->removeProperty(member, "m1");
  EXPECT_FALSE(lobby->getProperty("m1"));
  EXPECT_EQ(member->ofType("propertyChange").size(), 6u);
  // JSON cannot express NaN. The value is rejected before it is stored, so the property stays
  // absent after the exception.
  EXPECT_THROW(lobby->firePropertyChange("bad", std::nullopt, Json(std::nan(""))), std::invalid_argument);
  EXPECT_FALSE(lobby->getProperty("bad"));
}

}  // namespace
}  // namespace zephlink
