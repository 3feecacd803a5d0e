/*
 * Starts a relay inside the test process for each case and checks what its HTTP side answers and
 * does. Requests travel over real loopback connections, while their effects are read back in two
 * ways: straight from ZephlinkChannel, which the server shares with the test, or through websocket
 * peers that have joined the channel. An unknown API path answers 200 with an empty object,
 * whereas an unknown interface page answers 404 with no body, so the cases check status and body
 * together.
 */
#include <fstream>

#include <QFile>

#include <gtest/gtest.h>

#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/server/ZephlinkServerHost.h"
#include "zephlink/TestSessions.h"
#include "zephlink/server/RelayPeer.h"

namespace zephlink::test {
namespace {

using brelvox::test::rawGet;
using brelvox::test::rawHttp;
using brelvox::test::RawHttpReply;
using brelvox::test::waitFor;

class RelayHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    freshChannel("lobby");
    ZephlinkServerHost::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    // An hour between ticks keeps periodic work from running in the middle of a case; the one that
    // needs it calls everySecond() itself.
    options.tickMs = 3600 * 1000;
    options.blobSettings = Json{{"blobStorageRoot", blobRoot.str() + "/"}};
    host = std::make_unique<ZephlinkServerHost>(options);
    host->start();
  }
  void TearDown() override { host->stop(); }

  RawHttpReply get(const std::string& target) { return rawGet(host->port(), target); }
  // Parsing throws on a body that is not JSON, so such an answer fails the case without a check of
  // its own.
  static Json body(const RawHttpReply& reply) { return Json::parse(reply.body); }

  TempFolder blobRoot;
  // Declared after blobRoot, so it is destroyed first and the folder outlives the server that uses
  // it.
  std::unique_ptr<ZephlinkServerHost> host;
};

TEST_F(RelayHttp, EveryAnswerIsOneLineOfJsonWithTheServerHeader) {
  auto unknown = get("/api/nowhere/");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");
  EXPECT_EQ(unknown.header("content-type"), "text/javascript;charset=iso-8859-1");
  EXPECT_EQ(unknown.headerCount("server"), 1u);
  EXPECT_EQ(unknown.header("server"), "Zephlink 1.0");

  // Asking for the status of a channel is enough to create it: it has no members, yet the list
  // read next contains it.
  auto status = body(get("/api/channel/fresh"));
  EXPECT_EQ(status["name"], "fresh");
  EXPECT_EQ(status["memberCount"], 0);
  EXPECT_TRUE(body(get("/api/channels/"))["channels"].contains("fresh"));
}

TEST_F(RelayHttp, ChannelPropertiesAreSetReadAndRemoved) {
  auto before = body(get("/api/channel/lobby/setProperty?a=true&b=2&c=x"));
  EXPECT_TRUE(before["properties"].empty());  // the status from before the change
  auto lobby = ZephlinkChannel::getChannel("lobby");
  EXPECT_EQ(lobby->getProperty("a"), Json(true));
  EXPECT_EQ(lobby->getProperty("b"), Json(2.0));
  // Json compares 2 and 2.0 as equal, so the check above would also pass for an integer; this one
  // pins the type.
  EXPECT_TRUE(lobby->getProperty("b")->is_number_float());
  EXPECT_EQ(lobby->getProperty("c"), Json("x"));
  EXPECT_EQ(body(get("/api/channel/lobby/properties")), (Json{{"a", true}, {"b", 2.0}, {"c", "x"}}));

  // Without a key nothing is removed and all three properties come back. With one, the answer
  // already shows the channel after the removal, unlike setProperty.
  EXPECT_EQ(body(get("/api/channel/lobby/removeProperty"))["properties"].size(), 3u);
  EXPECT_FALSE(body(get("/api/channel/lobby/removeProperty/a"))["properties"].contains("a"));
  EXPECT_FALSE(lobby->getProperty("a"));
}

TEST_F(RelayHttp, TransmitAndPostDeliverIntoTheChannel) {
  // The underscore keeps this peer from hiding the fixture's host, whose port is needed throughout
  // the case.
  RelayPeer host_, guest;
  ASSERT_TRUE(host_.connect(host->port()));
  ASSERT_TRUE(host_.handshake("lobby", Json{{"role", "host"}}));
  ASSERT_TRUE(guest.connect(host->port()));
  ASSERT_TRUE(guest.handshake("lobby", Json{{"role", "guest"}}));
  // Both must be listed before the first transmit, since where_role picks its receivers from the
  // members' properties.
  ASSERT_TRUE(host_.joined("lobby") && guest.joined("lobby"));
  auto isText = [](const ZephlinkMessage& m) { return m.contains("text"); };

  get("/api/channel/lobby/transmit?text=for+hosts&where_role=host&level=3");
  // The plus signs arrive as spaces, level=3 as the number 3.0, and where_role=host turns into a
  // message aimed at the one member with that role.
  auto got = host_.next(isText);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->json()["text"], "for hosts");
  EXPECT_EQ(got->json()["level"], 3.0);
  EXPECT_EQ(got->getTargetId(), host_.id());
  EXPECT_EQ(got->getSourceId(), "api-testhost");
  EXPECT_FALSE(guest.receives(isText));

  get("/api/channel/lobby/transmit?text=direct&dstId=" + guest.id() + "&srcId=someone");
  auto direct = guest.next(isText);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->getSourceId(), "api-testhost");  // a caller cannot speak for a member

  get("/api/channel/lobby/transmit?text=never&idleDestruct=soon");
  // An idleDestruct that is not a number stops the whole message from being delivered, though the
  // request still counts in rxCount below.
  EXPECT_FALSE(host_.receives(isText));

  // The line breaks inside and after the JSON must not split or spoil the message. The guest
  // receives it although the path ends in the other peer's id, and the srcId in the body is
  // replaced.
  rawHttp(host->port(), "POST", "/api/post/channel/lobby/id/" + host_.id(), {"Content-Type: application/json"},
          "{\"text\":\n\"posted\",\"__zephlink\":{\"srcId\":\"" + host_.id() + "\"}}\n");
  auto posted = guest.next(isText);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->getSourceId(), "api-testhost");
  EXPECT_TRUE(posted->optMetaField("apiPost"));

  auto batch = rawHttp(host->port(), "POST", "/api/batch/channel/lobby", {}, "[5, {\"text\": \"in a batch\"}]");
  EXPECT_EQ(batch.body, "{}");
  // Matching the exact text keeps an earlier text left in this inbox from being taken for the
  // batch element.
  auto batched = host_.next([](const ZephlinkMessage& m) { return m.json().value("text", "") == "in a batch"; });
  ASSERT_TRUE(batched);
  EXPECT_TRUE(batched->optMetaField("apiBatch"));
  EXPECT_EQ(rawHttp(host->port(), "POST", "/api/batch/channel/lobby", {}, "not an array").body, "{}");
  // The bare 5 in the batch and the body that is no array add nothing to the count.
  EXPECT_EQ(host->api().rxCount(), 5);  // three transmits (one failed), one post, one batch element
}

TEST_F(RelayHttp, TheApiSessionLeavesChannelsItHasNotUsedForFiveMinutes) {
  int64_t now = 1000000;
  // The clock is replaced first, so this use of the channel is stamped 1000000; the lambda reads
  // now by reference, and each later addition moves the server's time.
  host->api().setClock([&] { return now; });
  get("/api/channel/lobby/transmit?text=x");
  auto lobby = ZephlinkChannel::getChannel("lobby");
  ASSERT_TRUE(lobby->hasMember("api-testhost"));
  now += ApiServlet::kUnusedChannelMs;
  host->api().everySecond();
  // The limit itself still counts as used: the session stays at exactly kUnusedChannelMs and
  // leaves one millisecond later.
  EXPECT_TRUE(lobby->hasMember("api-testhost"));
  now += 1;
  host->api().everySecond();
  EXPECT_FALSE(lobby->hasMember("api-testhost"));
}

TEST_F(RelayHttp, BlobFilesAreListedAndStreamed) {
  std::filesystem::create_directories(blobRoot.path() / "channel.lobby");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // first request.
  std::ofstream(blobRoot.path() / "channel.lobby" / "my song.mp3") << "ID3 bytes";
  std::ofstream(blobRoot.path() / "top.txt") << "top";

  auto streamed = get("/api/channel/lobby/blob/my+song.mp3");
  EXPECT_EQ(streamed.body, "ID3 bytes");
  EXPECT_EQ(streamed.header("content-type"), "audio/mpeg3;charset=iso-8859-1");
  EXPECT_EQ(get("/api/blob/channel.lobby/my+song.mp3").body, "ID3 bytes");
  // With no file name, or one that does not exist, the answer falls back to the channel's status
  // instead of an error.
  EXPECT_EQ(body(get("/api/channel/lobby/blob"))["name"], "lobby");
  EXPECT_EQ(body(get("/api/channel/lobby/blob/absent.png"))["name"], "lobby");
  EXPECT_EQ(get("/api/blob/..%2Ftop.txt").body, "{}");

  // Blob addresses name the port served on, and the page may show the blob but not run it.
  EXPECT_EQ(BLOBFile(blobRoot.str(), std::string("channel.lobby"), "a.png").getURL(),
            "http://testhost:" + std::to_string(host->port()) + "/api/channel/lobby/blob/a.png");
  EXPECT_EQ(streamed.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(streamed.headerCount("content-disposition"), 0u);
  std::filesystem::create_directories(blobRoot.path() / "channel.other");
  std::ofstream(blobRoot.path() / "channel.other" / "page.html") << "<script>alert(1)</script>";
  auto page = get("/api/channel/other/blob/page.html");
  EXPECT_EQ(page.body, "<script>alert(1)</script>");
  // A page could run script, so it is sent as a download and under a sandbox policy; the song
  // above carries no disposition and can play in place.
  EXPECT_EQ(page.header("content-disposition"), "attachment");
  EXPECT_NE(page.header("content-security-policy").find("sandbox"), std::string::npos);
  EXPECT_EQ(page.headerCount("server"), 1u);

  auto root = body(get("/api/blob/"));
  // Indexing a missing key would yield null and the loop below would check nothing, so the key is
  // required first.
  ASSERT_TRUE(root.contains("blob"));
  for (const auto& view : root["blob"]) EXPECT_FALSE(view.contains("context")) << view.dump();
  auto folder = body(get("/api/blob/channel.lobby"));
  ASSERT_EQ(folder["channel.lobby"].size(), 1u);
  EXPECT_EQ(folder["channel.lobby"][0]["context"], "channel.lobby");
  EXPECT_EQ(folder["channel.lobby"][0]["size"], 9);
}

TEST_F(RelayHttp, InterfacePagesAreServedFromTheStoredSet) {
  auto stored = [](const std::string& name) {
    QFile file(QString::fromStdString(":/zephlink/" + name));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
  };
  struct Case {
    std::string path;
    std::string resource;
    std::string type;
  };
  // Leading folders and the query are ignored, and whatever starts with /watch gets the watch
  // page, even /watchers.
  std::vector<Case> cases = {
      {"/", "index.html", "text/html"},
      {"/some/folder/zephlink.js", "zephlink.js", "text/javascript"},
      {"/watch", "watch.html", "text/html"},
      {"/watch/x", "watch.html", "text/html"},
      {"/watchers", "watch.html", "text/html"},
      {"/channel.html?channel=lobby", "channel.html", "text/html"},
      {"/icon-256.png", "icon-256.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = get(c.path);
    EXPECT_EQ(reply.status, 200);
    // A resource that cannot be read gives an empty string from stored(), which would equal an
    // empty reply; this check rules that match out.
    EXPECT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body, stored(c.resource));
    EXPECT_EQ(reply.header("content-type"), c.type + ";charset=iso-8859-1");
    EXPECT_EQ(reply.headerCount("server"), 1u);
  }
  // The last two end in a page that exists, but a parent step in the path, plain or
  // percent-encoded, is refused all the same.
  for (std::string path : {"/nothing.html", "/zephlink/../index.html", "/%2e%2e/index.html"}) {
    SCOPED_TRACE(path);
    auto reply = get(path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(InterfaceServlet::resolveTarget(std::nullopt), "/index.html");
}

TEST_F(RelayHttp, AMethodNotAllowedNamesTheOnesThatAre) {
  struct Case {
    std::string method;
    std::string target;
    std::string allowed;
  };
  // API paths take GET and POST, interface pages only GET, and the Allow header must list exactly
  // those.
  for (const auto& c : {Case{"PUT", "/api/channel/lobby", "GET, POST"}, Case{"DELETE", "/api/channels/", "GET, POST"},
                        Case{"POST", "/index.html", "GET"}, Case{"PUT", "/", "GET"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = rawHttp(host->port(), c.method, c.target);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), c.allowed);
  }
}

}  // namespace
}  // namespace zephlink::test
