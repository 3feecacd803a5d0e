// What one member or caller can make the relay hold, make and send: each is capped, and a refusal is
// answered with a message the sender can read.
#include <gtest/gtest.h>

#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/PropertyLimits.h"
#include "zephlink/TestSessions.h"
#include "zephlink/server/RelayPeer.h"
#include "zephlink/server/TestRelay.h"
#include "zephlink/server/ZephlinkHttpApi.h"
#include "zephlink/server/ZephlinkServerHost.h"

namespace zephlink::test {
namespace {

using brelvox::test::rawGet;
using brelvox::test::waitFor;

class RelayLimits : public TestRelay {
 protected:
  void SetUp() override {
    freshChannel("lobby");
    startRelay(50);
  }

  void join(RelayPeer& peer, const std::string& channel) {
    ASSERT_TRUE(peer.connect(host->port()));
    ASSERT_TRUE(peer.handshake(channel));
    ASSERT_TRUE(peer.joined(channel));
  }
  ZephlinkMessage ask(RelayPeer& peer, const std::string& name, const Json& meta) {
    auto request = peer.request(name);
    request.mergeZephlinkMeta(meta);
    request.setChannelIfNull(std::string("lobby"));
    peer.send(request);
    return request;
  }
  static bool isErrorFor(const ZephlinkMessage& m, const ZephlinkMessage& asked) {
    return m.isType("error") && m.findMeta("ref") && m.findMeta("ref")->get<std::string>() == *asked.getMsgId();
  }
};

TEST_F(RelayLimits, PropertiesStayUnderTheirCapsAndNewcomersStillGetTheirAnswer) {
  RelayPeer member;
  join(member, "lobby");
  auto lobby = ZephlinkChannel::getChannel("lobby");
  const std::string tooLarge(PropertyLimits::kMaxEntryBytes, 'x');

  // By request, by a property change and by a message that sets one: each refused with a reason.
  ask(member, "setChannelProperty", {{"key", "big"}, {"value", tooLarge}});
  auto answer = member.response("setChannelProperty");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->findMeta("error"));
  EXPECT_FALSE(answer->hasMetaField("value"));
  ZephlinkMessage change;
  change.setType(std::string("propertyChange"));
  change.setMetaField("updates", Json::array({Json{{"type", "channel"}, {"id", "lobby"}, {"key", "big"}, {"new", tooLarge}}}));
  member.send(change);
  EXPECT_TRUE(member.next([&](const ZephlinkMessage& m) { return isErrorFor(m, change); }));
  ZephlinkMessage setting;
  setting.setMetaField("setChannelProperty", Json{{"big", tooLarge}});
  member.send(setting);
  EXPECT_TRUE(member.next([&](const ZephlinkMessage& m) { return isErrorFor(m, setting); }));
  EXPECT_FALSE(lobby->getProperty("big"));

  // Many values each under the cap stop at the channel's total.
  const std::string large(PropertyLimits::kMaxEntryBytes - 100, 'y');
  size_t refused = 0;
  for (int i = 0; i * (large.size() + 8) < 2 * PropertyLimits::kMaxChannelBytes; ++i) {
    auto request = ask(member, "setChannelProperty", {{"key", "k" + std::to_string(i)}, {"value", large}});
    auto set = member.response("setChannelProperty");
    ASSERT_TRUE(set);
    refused += set->findMeta("error") ? 1 : 0;
  }
  EXPECT_GT(refused, 0u);
  auto properties = lobby->getProperties();
  EXPECT_LE(properties->dump().size(), PropertyLimits::kMaxChannelBytes + 2 * properties->size() + 2);

  // A session's own properties are capped too.
  ZephlinkMessage own;
  own.setType(std::string("propertyChange"));
  own.setMetaField("updates", Json::array({Json{{"type", "session"}, {"id", member.id()}, {"key", "big"}, {"new", tooLarge}}}));
  member.send(own);
  EXPECT_TRUE(member.next([&](const ZephlinkMessage& m) { return isErrorFor(m, own); }));

  RelayPeer newcomer;
  ASSERT_TRUE(newcomer.connect(host->port()));
  auto welcome = newcomer.handshake("lobby");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->findMeta("channelProperties")->size(), properties->size());
}

// Values nested as deep as a request may carry them, or more entries than a receiver's object may
// hold: each is refused, so what the relay sends on stays readable to every receiver.
TEST_F(RelayLimits, PropertiesStayReadableWhereverTheRelaySendsThem) {
  using brelvox::json::kMaxDepth;
  auto update = [](const char* type, const std::string& id, const std::string& key, Json value) {
    return Json{{"type", type}, {"id", id}, {"key", key}, {"new", std::move(value)}};
  };
  auto changing = [](const Json& updates) {
    ZephlinkMessage m;
    m.setType(std::string("propertyChange"));
    m.setMetaField("updates", updates);
    return m;
  };
  auto many = [&](const char* type, const std::string& id, size_t count) {
    Json updates = Json::array();
    for (size_t i = 0; i < count; ++i) updates.push_back(update(type, id, "k" + std::to_string(i), 0));
    return changing(updates);
  };
  struct Case {
    const char* what;
    // Given the channel and the member's id; the value sits as deep as each message allows.
    std::function<ZephlinkMessage(const std::string&, const std::string&)> attack;
  };
  const Case cases[] = {
      {"a channel value by request",
       [](const std::string&, const std::string&) {
         ZephlinkMessage m;
         m.setRequest("setChannelProperty");
         m.mergeZephlinkMeta({{"key", "deep"}, {"value", test::nestedArrays(kMaxDepth - 2)}});
         return m;
       }},
      {"a session value by change",
       [&](const std::string&, const std::string& id) {
         return changing(Json::array({update("session", id, "deep", test::nestedArrays(kMaxDepth - 4))}));
       }},
      {"more channel entries than an object may hold",
       [&](const std::string& channel, const std::string&) {
         return many("channel", channel, brelvox::json::kMaxKeysPerObject + 1);
       }},
      {"more session entries than the cap",
       [&](const std::string&, const std::string& id) { return many("session", id, PropertyLimits::kMaxEntries + 1); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string channel = "props" + std::to_string(n++);
    RelayPeer member;
    join(member, channel);
    auto attack = c.attack(channel, member.id());
    attack.setChannel(channel);
    member.send(attack);
    auto refusal = [&](const ZephlinkMessage& m) {
      bool answered = m.isType("response") && m.getResponse() == "setChannelProperty";
      return isErrorFor(m, attack) || (answered && m.findMeta("error"));
    };
    // Ten thousand changes take a while on a slow build.
    EXPECT_TRUE(member.next(refusal, 30000));
    // One answer however many entries were refused.
    EXPECT_FALSE(member.receives(refusal));
    auto stored = ZephlinkChannel::getChannel(channel)->getProperties();
    EXPECT_LE(stored->size(), PropertyLimits::kMaxEntries);

    RelayPeer newcomer;
    ASSERT_TRUE(newcomer.connect(host->port()));
    auto welcome = newcomer.handshake(channel);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->findMeta("channelProperties")->size(), stored->size());
    for (const auto& path : {"/api/channel/" + channel + "/", std::string("/api/channels/")})
      EXPECT_TRUE(brelvox::json::parse(rawGet(host->port(), path).body)) << path;
  }
}

TEST_F(RelayLimits, SubscriptionsPerConnectionAndChannelsPerCallerAreCapped) {
  RelayPeer member;
  join(member, "lobby");
  std::optional<ZephlinkMessage> refusal;
  size_t joined = 1;
  for (int i = 0; i < 80 && !refusal; ++i) {
    auto request = ask(member, "subscribe", {{"channel", "sub" + std::to_string(i)}});
    auto reply = member.next([&](const ZephlinkMessage& m) {
      return (m.isType("response") && m.getResponse() == "subscribe") || isErrorFor(m, request);
    });
    ASSERT_TRUE(reply);
    if (reply->isType("error")) refusal = reply;
    else ++joined;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(joined, ZephlinkServerWebsocket::kMaxChannelsPerSession);
  EXPECT_EQ(ZephlinkChannel::channelsWithMember(host->websockets().sessions().front().get()).size(), joined);
  // Already a member: answered again, no refusal.
  ask(member, "subscribe", {{"channel", "sub0"}});
  EXPECT_TRUE(member.response("subscribe"));

  // Over plain HTTP, each new name makes a channel that counts against the caller's address.
  size_t made = ZephlinkChannel::channelsMadeBy("127.0.0.1");
  EXPECT_EQ(made, joined - 1);  // the subscriptions made channels too (not lobby, made here)
  const std::string first = "c" + std::to_string(made);
  for (; made < ZephlinkChannel::kMaxChannelsMadePerCaller; ++made)
    ASSERT_EQ(Json::parse(rawGet(host->port(), "/api/channel/c" + std::to_string(made) + "/").body)["name"],
              "c" + std::to_string(made));
  auto past = Json::parse(rawGet(host->port(), "/api/channel/onemore/").body);
  EXPECT_TRUE(past.contains("error")) << past.dump();
  EXPECT_FALSE(ZephlinkChannel::findChannel("onemore"));
  auto posted = brelvox::test::rawHttp(host->port(), "POST", "/api/batch/", {}, R"([{"__zephlink": {"channel": "viaBatch"}}])");
  EXPECT_TRUE(Json::parse(posted.body).contains("error")) << posted.body;
  EXPECT_EQ(Json::parse(rawGet(host->port(), "/api/channel/" + first + "/").body)["name"], first);
}

TEST_F(RelayLimits, TheChannelListIsPagedAndEveryChannelIsOnOnePage) {
  const size_t count = ApiServlet::kChannelsPerPage * 2 + 5;
  for (size_t i = 0; i < count; ++i) ZephlinkChannel::getChannel("paged" + std::to_string(1000 + i));
  // Ten channels near their properties' cap would make one page of 100 channels ten megabytes.
  const std::string value(PropertyLimits::kMaxEntryBytes - 100, 'p');
  for (size_t i = 0; i < 10; ++i)
    for (size_t k = 0; k * (value.size() + 10) < PropertyLimits::kMaxChannelBytes - value.size(); ++k)
      ASSERT_FALSE(ZephlinkChannel::getChannel("paged" + std::to_string(1000 + i))->setProperty("k" + std::to_string(k), value));
  std::set<std::string> seen;
  std::string target = "/api/channels/";
  size_t pages = 0;
  for (;;) {
    auto body = rawGet(host->port(), target).body;
    EXPECT_LT(body.size(), ApiServlet::kMaxChannelsPageBytes + 2 * PropertyLimits::kMaxChannelBytes);
    auto page = Json::parse(body);
    ++pages;
    EXPECT_LE(page["channels"].size(), ApiServlet::kChannelsPerPage);
    for (auto it = page["channels"].begin(); it != page["channels"].end(); ++it)
      EXPECT_TRUE(seen.insert(it.key()).second) << it.key();
    if (!page.contains("next")) break;
    target = "/api/channels/?from=" + page["next"].get<std::string>();
    ASSERT_LT(pages, 20u);
  }
  EXPECT_EQ(seen.size(), ZephlinkChannel::getChannels().size());
  EXPECT_GE(seen.size(), count);
}

TEST_F(RelayLimits, UploadsInProgressEndWithTheirConnection) {
  std::vector<std::unique_ptr<RelayPeer>> peers;
  for (int p = 0; p < 3; ++p) {
    peers.push_back(std::make_unique<RelayPeer>());
    join(*peers.back(), "lobby");
    for (int u = 0; u < 4; ++u)
      ask(*peers.back(), "blob", {{"name", "part" + std::to_string(u)}, {"i", 1}, {"of", 2}, {"data", "abc"}, {"context", "up"}});
  }
  ASSERT_TRUE(waitFor([] { return BLOBManager::pendingUploadCount() == 12; }));
  for (auto& peer : peers) peer->close();
  EXPECT_TRUE(waitFor([] { return BLOBManager::pendingUploadCount() == 0; }));
}

}  // namespace
}  // namespace zephlink::test
