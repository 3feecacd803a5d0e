// Budgets that many clients draw on are shares: a slow reader of a big answer holds no handler
// thread, a body is read only for a route that takes one and counts against a budget per address,
// unfinished messages and queued frames are counted per address too, and floods of any frame end
// with a close frame that says why.
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RawConnection.h"
#include "WebSocketEchoFixture.h"
#include "platform/http/HttpServer.h"
#include "support/HostileClients.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using test::maskedFrame;
using test::RawConnection;
using test::rawHttpFrom;
using test::statusOf;
using test::waitFor;
using test::WebSocketTestClient;

constexpr size_t kBigAnswer = 16 << 20;

class HttpServerSharesTest : public test::WebSocketEchoFixture {
 protected:
  void mountRoutes(HttpServer& s) override {
    // 16 MiB of a repeating pattern, produced as the connection takes it.
    s.mount("/big", [](const HttpServerRequest&, HttpServerResponse& r) {
      auto sent = std::make_shared<size_t>(0);
      r.stream([sent](char* into, size_t room) -> std::ptrdiff_t {
        size_t n = std::min(room, kBigAnswer - *sent);
        for (size_t i = 0; i < n; ++i) into[i] = static_cast<char>('a' + (*sent + i) % 26);
        *sent += n;
        return static_cast<std::ptrdiff_t>(n);
      });
    });
    s.mount("/upload", [](const HttpServerRequest& q, HttpServerResponse& r) { r.write(q.body); }, 1024 * 1024);
  }
};

std::string postHead(const std::string& path, const std::string& framing) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n\r\n";
}

TEST_F(HttpServerSharesTest, ReadersThatDoNotReadABigAnswerHoldNoHandlerThread) {
  start({});
  test::Siege readers;
  const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(readers.open({"127.0.0.10"}, 12, port, get, 4096), 12);
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rawHttpFrom("127.0.0.2", port, "GET", "/small", {}, {}, 10000).body, "page") << "round " << i;
    // Waiting for a handler thread held by a reader takes the reader's write deadline, 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "round " << i;
  }
  // A client that reads gets all of it, in order.
  auto whole = rawHttpFrom("127.0.0.3", port, "GET", "/big", {}, {}, 30000);
  ASSERT_EQ(whole.body.size(), kBigAnswer);
  EXPECT_EQ(whole.body.substr(kBigAnswer - 3), std::string({'a' + (kBigAnswer - 3) % 26, 'a' + (kBigAnswer - 2) % 26,
                                                           'a' + (kBigAnswer - 1) % 26}));
  EXPECT_EQ(rawHttpFrom("127.0.0.3", port, "HEAD", "/big", {}, {}, 5000).body, "");
}

TEST_F(HttpServerSharesTest, BodiesAreReadOnlyForRoutesThatTakeThemAndWithinTheirCap) {
  start({});
  struct Case {
    const char* path;
    std::string framing;
    std::string body;
    int status;
  };
  const std::string kilobytes(2048, 'k');
  const Case cases[] = {
      {"/page", "Content-Length: 5", "hello", 413},
      {"/page", "Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", 413},
      {"/upload", "Content-Length: 2000000", "", 413},
      {"/upload", "Transfer-Encoding: chunked", "1\r\nx\r\n0\r\n\r\n", 200},
      {"/upload", "Content-Length: 5", "hello", 200},
      {"/page", "Content-Length: 0", "", 200},
  };
  for (const auto& c : cases) {
    RawConnection client(port);
    client.send(postHead(c.path, c.framing) + c.body);
    std::string reply = client.receiveAll(5000);
    EXPECT_EQ(statusOf(reply), c.status) << c.path << " " << c.framing << ": " << reply.substr(0, 80);
  }
  // A chunked body past the route's cap is refused as it grows.
  RawConnection chunked(port);
  chunked.send(postHead("/upload", "Transfer-Encoding: chunked"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  for (int i = 0; i < 20 && chunked.send(chunk); ++i) {
  }
  EXPECT_EQ(statusOf(chunked.receiveAll(5000)), 413);
}

TEST_F(HttpServerSharesTest, BodiesBeingReadCountAgainstABudgetPerAddress) {
  HttpServerOptions options;
  options.maxReadingBytesPerPeer = 1024 * 1024;
  start(options);
  const std::string head = postHead("/upload", "Content-Length: 700000");
  RawConnection first(port, "127.0.0.10"), second(port, "127.0.0.10");
  first.send(head + std::string(1000, 'b'));
  ASSERT_TRUE(waitFor([&] { return server->openConnections() == 2; }));
  // The first holds 700,000 of the address's 1 MiB already.
  second.send(head);
  EXPECT_EQ(statusOf(second.receiveAll(5000)), 503);
  EXPECT_FALSE(first.ended());
  // Another address has a share of its own.
  auto other = rawHttpFrom("127.0.0.11", port, "POST", "/upload", {}, std::string(700000, 'o'), 10000);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), 700000u);
}

TEST_F(HttpServerSharesTest, UnfinishedMessagesCountPerAddressAndHaveADeadline) {
  HttpServerOptions options;
  options.maxReadingBytesPerPeer = 300 * 1024;
  options.messageTimeoutMs = 1500;
  start(options);
  const std::string part(200 * 1024, 'u');
  WebSocketTestClient first("127.0.0.10"), second("127.0.0.10"), other("127.0.0.11");
  ASSERT_TRUE(first.connect(port, "/ws/"));
  ASSERT_TRUE(second.connect(port, "/ws/"));
  ASSERT_TRUE(other.connect(port, "/ws/"));
  ASSERT_TRUE(first.sendFrame(0x1, part, false));
  ASSERT_TRUE(waitFor([&] { return open().size() == 3; }));
  ASSERT_TRUE(second.sendFrame(0x1, part, false));
  EXPECT_EQ(second.waitClosed(5000), 1008) << "its address holds too much unread";
  ASSERT_TRUE(other.sendFrame(0x1, part, false));
  ASSERT_TRUE(other.sendFrame(0x0, "end", true));
  EXPECT_EQ(other.receiveText(), part + "end");
  // The first never ends its message.
  EXPECT_EQ(first.waitClosed(10000), 1008);
}

TEST_F(HttpServerSharesTest, FloodsOfAnyFrameEndWithACloseFrame1008) {
  struct Case {
    const char* name;
    std::string start;
    std::string frame;
  };
  const Case cases[] = {
      {"pings", {}, maskedFrame(0x9, "p")},
      {"empty continuation frames", maskedFrame(0x1, "a", false), maskedFrame(0x0, {}, false)},
      {"empty text messages", {}, maskedFrame(0x1, {})},
  };
  for (const auto& c : cases) {
    HttpServerOptions options;
    options.maxConnectionsPerPeer = 0;
    start(options);
    WebSocketTestClient bystander;
    ASSERT_TRUE(bystander.connect(port, "/ws/"));
    RawConnection raw(port);
    ASSERT_TRUE(raw.send(test::upgradeRequest("/ws/") + c.start));
    std::string burst;
    for (int i = 0; i < 5000; ++i) burst += c.frame;
    raw.send(burst);
    bool ended = false;
    std::string received = raw.receiveAll(10000, &ended);
    EXPECT_TRUE(ended) << c.name;
    size_t close = received.find('\x88');
    ASSERT_NE(close, std::string::npos) << c.name << ": no close frame";
    ASSERT_GE(received.size(), close + 4) << c.name;
    EXPECT_EQ((static_cast<unsigned char>(received[close + 2]) << 8) | static_cast<unsigned char>(received[close + 3]),
              1008)
        << c.name;
    ASSERT_TRUE(bystander.sendText("echo")) << c.name;
    EXPECT_EQ(bystander.receiveText(), "echo") << c.name;
    server.reset();
    sessions.clear();
  }
}

TEST_F(HttpServerSharesTest, AFrameSentWithTheUpgradeRequestIsCarriedOut) {
  start({});
  RawConnection client(port);
  ASSERT_TRUE(client.send(test::upgradeRequest("/ws/") + maskedFrame(0x1, "early")));
  std::string received;
  ASSERT_TRUE(waitFor([&] {
    received += client.receiveAll(50);
    return received.find("early") != std::string::npos;
  })) << received;
  EXPECT_EQ(statusOf(received), 101);
}

TEST_F(HttpServerSharesTest, QueuedFramesCountPerAddress) {
  HttpServerOptions options;
  options.maxConnectionsPerPeer = 0;
  options.maxQueuedBytes = 4 << 20;
  options.maxQueuedBytesPerPeer = 2 << 20;
  options.writeTimeoutMs = 60000;
  start(options);
  test::Siege stalled, stalledElsewhere;
  stalled.open({"127.0.0.10"}, 4, port, test::upgradeRequest("/ws/"), 4096);
  stalledElsewhere.open({"127.0.0.11"}, 1, port, test::upgradeRequest("/ws/"), 4096);
  ASSERT_TRUE(waitFor([&] { return open().size() == 5; }));
  // One frame each is on its way, uncounted; the two behind it count.
  auto frame = std::make_shared<const std::string>(512 * 1024, 'q');
  for (int i = 0; i < 3; ++i)
    for (auto& s : open()) s->send(frame);
  int closedHere = 0;
  for (auto& s : open()) {
    if (s->peerAddress() == "127.0.0.11")
      EXPECT_TRUE(s->isOpen()) << "another address has a share of its own";
    else
      closedHere += s->isOpen() ? 0 : 1;
  }
  EXPECT_GE(closedHere, 2) << "four sessions of one address held 4 MiB against its 2 MiB";
}

TEST_F(HttpServerSharesTest, EverySocketOfTheServerIsCloseOnExec) {
  start({});
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port, "/ws/"));
  ASSERT_TRUE(waitFor([&] { return open().size() == 1; }));
  int serverSockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    ++serverSockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(serverSockets, 2) << "the listening socket and the accepted one";
}

}  // namespace
}  // namespace brelvox
