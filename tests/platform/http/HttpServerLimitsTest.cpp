#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/HttpServer.h"
#include "support/Wait.h"
#include "RawConnection.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using test::RawConnection;
using test::statusOf;
using test::upgradeRequest;
using test::waitFor;

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  // Has to run first in each test, since the server pointer is null and the port 0 until then. The
  // limits are set before construction because the server takes its options there.
  void startWith(int perPeer, int headTimeoutMs) {
    HttpServerOptions options{"127.0.0.1", 0};
    options.maxConnectionsPerPeer = perPeer;
    options.headTimeoutMs = headTimeoutMs;
    server = std::make_unique<HttpServer>(options);
    WebSocketHandlers handlers;
    handlers.onConnect = [this](const WebSocketSessionPtr&) { ++connects; };
    handlers.onClose = [this](const WebSocketSessionPtr&, int, const std::string&) { ++closes; };
    server->mountWebSocket("/ws/*", handlers);
    server->mount("/*", [](const HttpServerRequest&, HttpServerResponse& r) { r.write("page"); });
    server->start();
    port = server->port();
  }

  std::unique_ptr<HttpServer> server;
  std::atomic<int> connects{0}, closes{0};
  int port = 0;
};

TEST_F(HttpServerLimitsTest, RefusedHandshakesLeaveNoSessionBehind) {
  startWith(0, 0);
  // Keys that are far too long, somewhat too long, empty, not base64, without padding, and with
  // stray bits in the last symbol. Twenty rounds of these six make 120 refusals, enough for a
  // session left behind to show in the counts below.
  const std::string keys[] = {std::string(8192, 'A'), std::string(80, 'A'), "", "not base64 at all!!!!!!!",
                              "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZR=="};
  for (int round = 0; round < 20; ++round) {
    for (const auto& key : keys) {
      RawConnection c(port);
      ASSERT_TRUE(c.send(upgradeRequest("/ws/", key)));
      std::string reply = c.receiveAll(5000);
      EXPECT_EQ(statusOf(reply), 400) << "key of " << key.size() << " characters: " << reply;
    }
  }
  {
    // The block ends the client's life without a close handshake, so the server has to notice the
    // dropped connection by itself.
    test::WebSocketTestClient good;
    ASSERT_TRUE(good.connect(port, "/ws/"));
    ASSERT_TRUE(waitFor([&] { return WebSocketServerSession::liveCount() == 1; }));
  }
  ASSERT_TRUE(waitFor([&] { return closes == 1; }));
  // Of 121 handshakes only the good one may reach onConnect; a refusal has to come before any
  // callback.
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(WebSocketServerSession::liveCount(), 0);
  EXPECT_EQ(server->openWebSockets(), 0);
  EXPECT_TRUE(waitFor([&] { return server->openConnections() == 0; }));
}

TEST_F(HttpServerLimitsTest, OneAddressCannotTakeTheServerFromAnother) {
  // The head timeout of a minute keeps the silent connections from being ended for lateness, so
  // those that end do so because of the limit of 16.
  startWith(16, 60000);
  std::vector<std::unique_ptr<RawConnection>> idle;
  idle.reserve(400);
  for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.1"));
  RawConnection other(port, "127.0.0.2");
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string reply = other.receiveAll(5000);
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_NE(reply.find("page"), std::string::npos);

  // Past its share, an address is told so and let go; the rest keep their place.
  auto endedCount = [&] {
    return std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->ended(); });
  };
  // Of 400 connections from one address 16 may stay, so 384 have to end. Each poll also drains the
  // sockets, which collects the replies examined below.
  EXPECT_TRUE(waitFor([&] { return endedCount() == 400 - 16; }));
  for (auto& c : idle) {
    if (!c->ended()) continue;
    // A connection that was reset or never came about leaves nothing to read, so an empty reply is
    // accepted; whatever did arrive has to be a 503.
    EXPECT_TRUE(c->received().empty() || statusOf(c->received()) == 503) << c->received();
  }
  EXPECT_EQ(endedCount(), 400 - 16);

  // Once its connections close, the address is served again.
  idle.clear();
  RawConnection again(port, "127.0.0.1");
  ASSERT_TRUE(again.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(again.receiveAll(5000)), 200);
}

TEST_F(HttpServerLimitsTest, AnAddressPastItsShareOfWebSocketsIsAnswered503) {
  startWith(3, 60000);
  test::WebSocketTestClient clients[3];
  for (auto& c : clients) ASSERT_TRUE(c.connect(port, "/ws/"));
  {
    RawConnection fourth(port);
    // The handshake itself is valid, so the 503 can only come from the three websockets already
    // open for this address.
    ASSERT_TRUE(fourth.send(upgradeRequest("/ws/", "dGhlIHNhbXBsZSBub25jZQ==")));
    std::string reply = fourth.receiveAll(5000);
    EXPECT_EQ(statusOf(reply), 503) << reply;
  }
  clients[0].close();
  ASSERT_TRUE(waitFor([&] { return server->openWebSockets() == 2; }));
  test::WebSocketTestClient later;
  // The connect is repeated until it succeeds, so a refusal while the closed connection still
  // counts against the address does not fail the test.
  EXPECT_TRUE(waitFor([&] { return later.connect(port, "/ws/"); }));
}

TEST_F(HttpServerLimitsTest, AHeadThatIsLateIsAnswered408WhileIdleWebSocketsStay) {
  startWith(0, 300);
  test::WebSocketTestClient idleSocket;
  ASSERT_TRUE(idleSocket.connect(port, "/ws/"));
  // Three kinds of late head: nothing at all, a request without its closing blank line, and an
  // upgrade cut off in the same way. Each should be answered after 300 ms, well inside the five
  // seconds allowed.
  RawConnection silent(port), partial(port), upgrade(port);
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(upgrade.send("GET /ws/ HTTP/1.1\r\nUpgrade: websocket\r\n"));
  for (RawConnection* c : {&silent, &partial, &upgrade}) {
    bool ended = false;
    std::string answer = c->receiveAll(5000, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(statusOf(answer), 408) << answer;
  }
  // No close status within another 300 ms means the socket is still open, although it has by now
  // lived longer than the head timeout.
  EXPECT_EQ(idleSocket.waitClosed(300), std::nullopt) << "a websocket whose handshake is done is no late head";
  ASSERT_TRUE(idleSocket.sendText("still here"));
  EXPECT_EQ(server->openWebSockets(), 1);
}

TEST_F(HttpServerLimitsTest, StoppingWithIdleClientsTakesNoPollRound) {
  startWith(0, 0);
  std::vector<std::unique_ptr<test::WebSocketTestClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<test::WebSocketTestClient>());
    ASSERT_TRUE(clients.back()->connect(port, "/ws/"));
  }
  // Leaves one connection in the middle of its request line, so stop() meets an unfinished head as
  // well as the idle websockets.
  RawConnection halfHead(port);
  ASSERT_TRUE(halfHead.send("GET / HT"));
  ASSERT_TRUE(waitFor([&] { return server->openWebSockets() == 20; }));
  server->stop();
  // Checked without waiting, so stop() has to have run every close callback before it returns.
  EXPECT_EQ(closes, 20);
  // 1006 is the status reported when a connection ends without a close frame.
  for (auto& c : clients) EXPECT_EQ(c->waitClosed(1000), 1006);
}

}  // namespace
}  // namespace brelvox
