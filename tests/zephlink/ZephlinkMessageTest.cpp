/*
 * Checks the metadata object __zephlink that a message carries beside its payload: how
 * constructors create it, how getters and setters treat missing, null and removed fields, and how
 * ids are made. A message gets a msgId on construction unless its text already has one, and copies
 * keep it; a response refers to its request by that id. A null channel reads as absent through
 * getChannel, but hasMetaField and setChannelIfNull still see the key.
 */
#include "zephlink/ZephlinkMessage.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "TestSessions.h"

namespace zephlink {
namespace {

bool isMessageId(const Json& id) {
  // regex_match covers the whole string, so exactly ten letters pass. The type check comes first
  // because get would throw on a value that is no string.
  static const std::regex letters("[a-zA-Z]{10}");
  return id.is_string() && std::regex_match(id.get<std::string>(), letters);
}

TEST(ZephlinkMessage, ConstructorsEnsureTheMetadataAndKeepIds) {
  ZephlinkMessage fresh;
  ASSERT_EQ(fresh.json().size(), 1u);
  ASSERT_EQ(fresh.meta().size(), 1u);
  EXPECT_TRUE(isMessageId(fresh.meta()["msgId"]));

  ZephlinkMessage empty("{}");
  EXPECT_TRUE(isMessageId(empty.meta()["msgId"]));
  ZephlinkMessage channelOnly(R"({"__zephlink": {"channel": "lobby"}})");
  EXPECT_EQ(channelOnly.getChannel(), "lobby");
  EXPECT_TRUE(isMessageId(channelOnly.meta()["msgId"]));
  ZephlinkMessage kept(R"({"__zephlink": {"msgId": "abcdeABCDE"}, "x": 1})");
  EXPECT_EQ(kept.getMsgId(), "abcdeABCDE");

  // Valid JSON is not enough: the root and __zephlink must both be objects. The throw is fixed
  // here, not its type.
  for (const char* bad : {R"({"__zephlink": "text"})", "[1, 2]", "{\"a\" 1}", "{\"a\": 1", "\"text\""})
    EXPECT_ANY_THROW(ZephlinkMessage{std::string(bad)}) << bad;
  EXPECT_ANY_THROW(ZephlinkMessage{Json::array()});
}

TEST(ZephlinkMessage, CopiesAreIndependentAndKeepTheId) {
  ZephlinkMessage original(R"({"song": {"title": "A"}})");
  ZephlinkMessage copy(original.json());
  copy["song"]["title"] = "B";
  copy.setChannel(std::string("lobby"));
  EXPECT_EQ(original["song"]["title"], "A");
  EXPECT_FALSE(original.getChannel());
  EXPECT_EQ(copy.getMsgId(), original.getMsgId());

  auto member = test::TestSession::make("memberA");
  // forTarget addresses a copy, so one message can go to several members under the same id while
  // the original stays without dstId.
  ZephlinkMessage addressed = original.forTarget(*member);
  EXPECT_EQ(addressed.getTargetId(), "memberA");
  EXPECT_EQ(addressed.getMsgId(), original.getMsgId());
  EXPECT_FALSE(original.getTargetId());
}

TEST(ZephlinkMessage, GettersReadMissingAndNullAsAbsent) {
  ZephlinkMessage m(R"({"__zephlink": {"msgId": "abcdeABCDE", "channel": null, "type": "Ping",
                       "log": "FALSE", "a": "True", "b": 1}})");
  EXPECT_FALSE(m.getChannel());
  EXPECT_TRUE(m.hasMetaField("channel"));
  EXPECT_EQ(m.getRequest(), "");
  EXPECT_EQ(m.getResponse(), "");
  EXPECT_FALSE(m.isType("ping"));
  EXPECT_TRUE(m.isType("Ping"));
  EXPECT_FALSE(m.canBeLogged());
  EXPECT_TRUE(m.optMetaField("a"));
  EXPECT_FALSE(m.optMetaField("b"));
  EXPECT_FALSE(m.optMetaField("none"));

  struct Case {
    Json log;
    bool logged;
  };
  // The boolean false and the text false, in capitals too, switch logging off; the number 0 does
  // not, and neither does a missing field.
  for (const auto& c : {Case{false, false}, Case{"FALSE", false}, Case{0, true}, Case{true, true}}) {
    ZephlinkMessage x;
    x.setMetaField("log", c.log);
    EXPECT_EQ(x.canBeLogged(), c.logged) << c.log.dump();
  }
  EXPECT_TRUE(ZephlinkMessage().canBeLogged());
  EXPECT_FALSE(ZephlinkMessage().isType("ping"));

  m.setChannelIfNull(std::string("lobby"));
  EXPECT_TRUE(m.meta()["channel"].is_null());
}

TEST(ZephlinkMessage, SettersWriteAndRemoveTheirKeys) {
  ZephlinkMessage m;
  m.setChannel(std::string("lobby"));
  m.setSourceId(std::string("src"));
  m.setTargetId(std::string("dst"));
  m.setSourceIdIfNull(std::string("other"));
  EXPECT_EQ(m.getSourceId(), "src");
  m.setChannel(std::optional<std::string>());
  m.setTargetId(std::nullopt);
  EXPECT_FALSE(m.hasMetaField("channel"));
  EXPECT_FALSE(m.hasMetaField("dstId"));

  m.appendMetaArray("hops", "host1");
  m.appendMetaArray("hops", "host2");
  EXPECT_EQ(m.meta()["hops"], Json::parse(R"(["host1", "host2"])"));
  // Appending creates the array when the field is missing, but a field holding something else is
  // left as it is.
  m.setMetaField("text", "plain");
  m.appendMetaArray("text", "x");
  EXPECT_EQ(m.meta()["text"], "plain");

  m.setMetaField("count", int64_t{1} << 40);
  m.mergeZephlinkMeta(Json{{"count", 2}, {"extra", true}});
  EXPECT_EQ(m.meta()["count"], 2);
  // JSON has no form for NaN, so it is refused when set rather than lost when the message becomes
  // text.
  EXPECT_THROW(m.setMetaField("bad", Json(std::nan(""))), std::invalid_argument);

  auto session = test::TestSession::make("me");
  ZephlinkMessage sourced;
  sourced.setSource(session.get());
  EXPECT_EQ(sourced.getSourceId(), "me");
  sourced.setSource(nullptr);
  EXPECT_EQ(sourced.getSourceId(), "me");
}

TEST(ZephlinkMessage, ResponsesNameTheRequestTheyAnswer) {
  ZephlinkMessage request;
  request.setRequest(std::string("getChannelProperty"));
  EXPECT_TRUE(request.isType("request"));
  EXPECT_EQ(request.getRequest(), "getChannelProperty");

  ZephlinkMessage response;
  response.setResponse(std::string("getChannelProperty"), request);
  EXPECT_EQ(response.getType(), "response");
  EXPECT_EQ(response.getResponse(), "getChannelProperty");
  EXPECT_EQ(response.meta()["ref"], *request.getMsgId());
  EXPECT_FALSE(response.hasMetaField("channel"));

  // The channel is taken over from the request once it has one; before, the response stayed
  // without.
  request.setChannel(std::string("lobby"));
  response.setResponse(std::string("x"), request);
  EXPECT_EQ(response.getChannel(), "lobby");
}

TEST(ZephlinkMessage, PayloadAndPathValues) {
  ZephlinkMessage m(R"({"song": {"title": "X"}, "n": 1})");
  EXPECT_EQ(m.toCleanJSONObject(), Json::parse(R"({"song": {"title": "X"}, "n": 1})"));
  EXPECT_EQ(m.getPathValue(""), m.toCleanJSONObject());
  EXPECT_EQ(m.getPathValue("song.title"), "X");
  // Here a path that finds nothing comes back as its own text, unlike JSONTools::getPathValue,
  // which gives an empty result.
  EXPECT_EQ(m.getPathValue("missing.path"), "missing.path");
  EXPECT_EQ(m.toString(), m.json().dump());
}

TEST(ZephlinkMessage, IdsAreTenLettersAndDistinctAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // Each thread writes to its own inner vector and the outer one has its full size beforehand, so
  // no lock is needed. The lists are read after the joins; 8 x 250 = 2000 ids must all differ.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(ZephlinkMessage::generateMessageId());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : ids)
    for (const auto& id : list) {
      EXPECT_TRUE(isMessageId(id)) << id;
      distinct.insert(id);
    }
  EXPECT_EQ(distinct.size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace zephlink
