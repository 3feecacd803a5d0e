// The relay process over the server core: clients of one address that fetch a big blob and never read
// it would hold every handler thread if an answer waited on its reader, so another address must get
// its stats and its handshake answer soon all the while; and a member that sends its handshake in the
// same packet as its upgrade request is answered.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/HostileClients.h"
#include "support/RelayProcess.h"
#include "support/WebTestClient.h"

namespace zephlink::test {
namespace {

using brelvox::test::connectLoopback;
using brelvox::test::loopbackAddress;
using brelvox::test::maskedFrame;
using brelvox::test::rawHttpFrom;
using brelvox::test::Siege;
using brelvox::test::WebSocketTestClient;

using Clock = std::chrono::steady_clock;

// A second for an answer, and as much again for a busy machine: a relay whose handler threads wait on
// readers answers after tens of seconds.
constexpr int kAnswerMs = 2000;

const std::string kHandshake =
    R"({"__zephlink":{"msgId":"h1","type":"connectionId","channel":"honest","properties":{}}})";

// A member's handshake, answered within timeoutMs.
bool handshakeAnswered(int port, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  WebSocketTestClient member(loopbackAddress(3));
  if (!member.connect(port, "/channel/", timeoutMs)) return false;
  member.sendText(kHandshake);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    auto text = member.receiveText(static_cast<int>(left));
    if (!text) return false;
    if (text->find("\"connectionId\"") != std::string::npos) return true;
  }
}

TEST(RelaySlowReaders, OfABigBlobLeaveAnotherAddressServedThroughout) {
  brelvox::test::raiseOpenFileLimit();
  QTemporaryDir blobs;
  {
    std::ofstream blob(std::filesystem::path(blobs.path().toStdString()) / "big.bin", std::ios::binary);
    blob << std::string(16 << 20, 'b');
  }
  // Set only while the relay child is made; no other thread of the test reads the environment.
  ::setenv(kBlobsVariable, blobs.path().toStdString().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  RelayProcess relay;
  ::unsetenv(kBlobsVariable);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(relay.started());
  const int port = relay.port();
  ASSERT_EQ(rawHttpFrom(loopbackAddress(2), port, "GET", "/api/blob/big.bin", {}, {}, 20000).body.size(), 16u << 20);

  // They ask, and read nothing: each answer stops as soon as a small receive buffer is full.
  Siege readers;
  const std::string get = "GET /api/blob/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(readers.open({loopbackAddress(10)}, 12, port, get, 4096), 12);

  // Past the write deadline (5 s) the readers are closed; until then, and after, others are served.
  auto until = Clock::now() + std::chrono::seconds(8);
  int rounds = 0;
  while (Clock::now() < until) {
    auto next = Clock::now() + std::chrono::milliseconds(250);
    auto stats = rawHttpFrom(loopbackAddress(2), port, "GET", "/api/channels/stats/", {}, {}, kAnswerMs);
    EXPECT_EQ(stats.status, 200) << "round " << rounds << ": no stats in time";
    EXPECT_TRUE(handshakeAnswered(port, kAnswerMs)) << "round " << rounds << ": no handshake answer in time";
    ++rounds;
    std::this_thread::sleep_until(next);
  }
  EXPECT_GE(rounds, 4);
}

// Everything arrives in one packet, as the fuzz target sends it: the upgrade request, then the frames.
std::string exchangeInOnePacket(int port, const std::string& packet, const std::string& until) {
  int fd = connectLoopback(port, 5000, loopbackAddress(2));
  if (fd < 0) return {};
  std::string received;
  if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    while (received.find(until) == std::string::npos && Clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

TEST(RelayEarlyFrames, AHandshakeSentWithTheUpgradeRequestIsAnswered) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  const std::string upgrade = brelvox::test::upgradeRequest("/channel/", relay.port());
  std::string received = exchangeInOnePacket(relay.port(), upgrade + maskedFrame(0x1, kHandshake), "\"connectionId\"");
  EXPECT_NE(received.find(" 101 "), std::string::npos) << received.substr(0, 200);
  EXPECT_NE(received.find("\"connectionId\""), std::string::npos) << "the early handshake was lost";

  // The relay fuzz target's seed: a handshake and a message the relay echoes to its sender.
  std::ifstream file(BRELVOX_SOURCE_DIR "/fuzz/corpus/relay_websocket/handshake-echo", std::ios::binary);
  const std::string seed{std::istreambuf_iterator<char>(file), {}};
  std::string frames;
  for (size_t start = 0; start <= seed.size();) {
    size_t end = std::min(seed.find('\0', start), seed.size());
    if (end > start) frames += maskedFrame(0x1, seed.substr(start, end - start));
    start = end + 1;
  }
  received = exchangeInOnePacket(relay.port(), upgrade + frames, "\"hi\"");
  EXPECT_NE(received.find("\"hi\""), std::string::npos) << "the seed's message was not echoed";
}

}  // namespace
}  // namespace zephlink::test
