// Clients that hold connections idle, stop reading or flood control frames cost only themselves.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RawConnection.h"
#include "WebSocketEchoFixture.h"
#include "platform/http/HttpServer.h"
#include "platform/http/WebSocketSendQueue.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using test::RawConnection;
using test::statusOf;
using test::waitFor;
using test::WebSocketTestClient;

class HttpServerIsolationTest : public test::WebSocketEchoFixture {
 protected:
  std::string getFrom(const char* address) {
    RawConnection c(port, address);
    c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.receiveAll(5000);
  }
};

TEST_F(HttpServerIsolationTest, PastTheTotalANewcomerBelowItsShareTakesAnIdlePlaceAndOnlyAFullAddressGets503) {
  HttpServerOptions options;
  options.maxConnections = 61;
  options.maxConnectionsPerPeer = 20;
  options.headTimeoutMs = 60000;
  start(options);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (const char* address : {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15"})
    for (int i = 0; i < 10; ++i) {
      idle.push_back(std::make_unique<RawConnection>(port, address));
      // One at a time, so that the server's order of age is the order here.
      ASSERT_TRUE(waitFor([&] { return server->openConnections() == static_cast<int>(idle.size()); }));
    }
  RawConnection last(port, "127.0.0.3");
  ASSERT_TRUE(waitFor([&] { return server->openConnections() == 61; }));

  std::string reply = getFrom("127.0.0.2");
  EXPECT_EQ(statusOf(reply), 200) << "a newcomer is served though the total is reached: " << reply;
  // It took the place of the oldest idle connection of an address that held the most.
  ASSERT_TRUE(waitFor([&] { return idle[0]->ended(); }));
  ASSERT_TRUE(waitFor([&] { return server->openConnections() == 60; }));
  int ended = 0;
  for (auto& c : idle) ended += c->ended() ? 1 : 0;
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(last.ended()) << "the address holding least keeps its connection";

  // Full again; an address that holds its share already (61 / 8 addresses, at least 8) is refused.
  RawConnection holder(port, "127.0.0.2");
  ASSERT_TRUE(waitFor([&] { return server->openConnections() == 61; }));
  RawConnection crowded(port, "127.0.0.11");
  crowded.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(crowded.receiveAll(5000)), 503);
  EXPECT_FALSE(idle[15]->ended()) << "a refusal ends no other connection";
}

TEST_F(HttpServerIsolationTest, AClientThatDoesNotReadIsClosedWhileAnotherGetsEveryMessage) {
  struct Case {
    const char* name;
    size_t maxQueuedBytes;
    int writeTimeoutMs;
  };
  const Case cases[] = {
      {"its queue passes the cap", 512 * 1024, 60000},
      {"its write passes the deadline", 256 * 1024 * 1024, 300},
  };
  for (const auto& c : cases) {
    HttpServerOptions options;
    options.maxConnectionsPerPeer = 0;
    options.maxQueuedBytes = c.maxQueuedBytes;
    options.writeTimeoutMs = c.writeTimeoutMs;
    start(options);
    WebSocketTestClient stalled, reader;
    ASSERT_TRUE(stalled.connect(port, "/ws/"));
    ASSERT_TRUE(waitFor([&] { return open().size() == 1; }));
    auto stalledSession = open()[0];
    ASSERT_TRUE(reader.connect(port, "/ws/"));
    ASSERT_TRUE(waitFor([&] { return open().size() == 2; }));
    // Far more than the socket buffers of both ends hold.
    const std::string block(64 * 1024, 'm');
    for (int i = 0; i < 400 && !closeStatusOf(stalledSession); ++i) {
      auto message = std::make_shared<const std::string>(std::to_string(i) + block);
      for (auto& s : open()) s->send(message);
      auto received = reader.receiveText();
      ASSERT_TRUE(received && *received == *message) << c.name << ": message " << i;
    }
    EXPECT_TRUE(waitFor([&] { return closeStatusOf(stalledSession).has_value(); })) << c.name;
    EXPECT_FALSE(stalledSession->isOpen()) << c.name;
    EXPECT_FALSE(stalledSession->send("late")) << c.name;
    ASSERT_TRUE(reader.sendText("still here")) << c.name;
    EXPECT_EQ(reader.receiveText(), "still here") << c.name;
    server.reset();
    sessions.clear();
  }
}

TEST_F(HttpServerIsolationTest, APingFloodClosesOnlyItsOwnSession) {
  HttpServerOptions options;
  options.maxConnectionsPerPeer = 0;
  start(options);
  WebSocketTestClient flooder, bystander;
  ASSERT_TRUE(flooder.connect(port, "/ws/"));
  ASSERT_TRUE(waitFor([&] { return open().size() == 1; }));
  auto flooding = open()[0];
  ASSERT_TRUE(bystander.connect(port, "/ws/"));
  for (int i = 0; i < 1000 && flooder.sendFrame(0x9, "ping"); ++i) {
  }
  EXPECT_TRUE(waitFor([&] { return closeStatusOf(flooding) == 1008; }));
  ASSERT_TRUE(bystander.sendText("echo"));
  EXPECT_EQ(bystander.receiveText(), "echo");
  EXPECT_EQ(server->openWebSockets(), 1);
}

TEST_F(HttpServerIsolationTest, AnUnmaskedClientFrameIsClosedWith1002) {
  start({});
  RawConnection client(port);
  ASSERT_TRUE(client.send(test::upgradeRequest("/ws/")));
  std::string head;
  ASSERT_TRUE(waitFor([&] {
    head += client.receiveAll(50);
    return head.find("\r\n\r\n") != std::string::npos;
  }));
  ASSERT_EQ(statusOf(head), 101);
  ASSERT_TRUE(client.send(std::string("\x81\x02hi", 4)));
  bool ended = false;
  std::string frames = head.substr(head.find("\r\n\r\n") + 4) + client.receiveAll(5000, &ended);
  EXPECT_TRUE(ended);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x88);
  EXPECT_EQ((static_cast<unsigned char>(frames[2]) << 8) | static_cast<unsigned char>(frames[3]), 1002);
}

TEST(WebSocketSendQueue, ReplacesWaitingMessagesOfTheSameKindAndKeepsItsCap) {
  auto text = [](const std::string& t) { return std::make_shared<const std::string>(t); };
  WebSocketSendQueue queue(10);
  EXPECT_TRUE(queue.push({text("s1"), "state", 0, {}}));
  EXPECT_TRUE(queue.push({text("f1"), {}, 0, {}}));
  EXPECT_TRUE(queue.push({text("s2"), "state", 0, {}}));  // takes the place of s1, behind f1
  EXPECT_EQ(queue.bytes(), 4u);
  EXPECT_FALSE(queue.push({text("0123456789"), {}, 0, {}})) << "past the cap";
  EXPECT_TRUE(queue.push({text("s3-long"), "state", 0, {}})) << "the replaced bytes are given back first";
  EXPECT_TRUE(queue.push({nullptr, {}, 1000, {}}));
  EXPECT_FALSE(queue.push({text("x"), {}, 0, {}})) << "nothing after the close";
  std::vector<std::string> order;
  while (auto item = queue.pop()) order.push_back(item->text ? *item->text : "close");
  EXPECT_EQ(order, (std::vector<std::string>{"f1", "s3-long", "close"}));
  EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
}  // namespace brelvox
