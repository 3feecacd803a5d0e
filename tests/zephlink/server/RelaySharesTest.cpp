// The relay process against one peer that takes all any single cap allows: uploads, blob folders,
// member properties, channels joined by handshake, path work and channels made over HTTP. In each
// case a peer from another address, or a newcomer, must still get what it asks for.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/Json.h"
#include "support/HostileClients.h"
#include "support/RelayProcess.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/TestSessions.h"
#include "zephlink/server/RelayPeer.h"

namespace zephlink::test {
namespace {

using brelvox::Json;
using brelvox::test::loopbackAddress;

constexpr int kAnswerMs = 20000;
// What a sanitizer build's CPU time may be, for the same work, against a plain build's (ThreadSanitizer
// costs several times what AddressSanitizer does).
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kSanitizerSlowdown = 12;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kSanitizerSlowdown = 4;
#else
constexpr int64_t kSanitizerSlowdown = 1;
#endif

Json message(Json meta, Json payload = Json::object()) {
  payload["__zephlink"] = std::move(meta);
  return payload;
}

std::string handshakeText(const std::string& channel, const Json& properties = Json::object(),
                          const std::optional<std::string>& id = std::nullopt) {
  Json meta{{"type", "connectionId"}, {"channel", channel}, {"properties", properties}};
  if (id) meta["connectionId"] = *id;
  return message(meta).dump();
}

Json blobRequest(const std::string& name, int i, int of, const std::string& data, const Json& where) {
  Json meta{{"type", "request"}, {"request", "blob"}, {"name", name}, {"i", i}, {"of", of}, {"data", data}};
  meta.update(where);
  return message(meta);
}

// A member over a websocket from a loopback address of its own; keeps what it has not looked at yet.
class Member {
 public:
  explicit Member(int last) : peer_(loopbackAddress(last)) {}

  ::testing::AssertionResult join(int port, const std::string& channel, const Json& properties = Json::object()) {
    if (!peer_.socket().connect(port, "/channel/", kAnswerMs)) return ::testing::AssertionFailure() << "no websocket";
    peer_.sendText(handshakeText(channel, properties));
    auto reply = next([](const Json& m) { return type(m) == "connectionId" || type(m) == "error"; });
    if (!reply || type(*reply) != "connectionId")
      return ::testing::AssertionFailure() << "no id: " << (reply ? reply->dump() : "nothing");
    id_ = (*reply)["__zephlink"]["connectionId"].get<std::string>();
    return ::testing::AssertionSuccess();
  }
  void send(const Json& m) { peer_.sendText(m.dump()); }
  void sendText(const std::string& text) { peer_.sendText(text); }

  // The first message received (now or within timeoutMs) that matches; others stay for later.
  std::optional<Json> next(const std::function<bool(const Json&)>& matches, int timeoutMs = kAnswerMs) {
    auto found = peer_.next([&](const ZephlinkMessage& m) { return matches(m.json()); }, timeoutMs);
    return found ? std::optional<Json>(found->json()) : std::nullopt;
  }
  // The answer to a blob request: the stored blob's announcement or an error naming it.
  std::optional<Json> blobAnswer(const std::string& name) {
    return next([&](const Json& m) {
      auto meta = m.find("__zephlink");
      return meta != m.end() && (type(m) == "blob" || type(m) == "error") && meta->value("name", "") == name;
    });
  }
  // Waits for a pong: everything this member sent before it has been handled.
  bool roundTrip() {
    send(message({{"type", "ping"}, {"timestamp", 1}}));
    return next([](const Json& m) { return type(m) == "pong"; }, 600000).has_value();
  }

  static std::string type(const Json& m) {
    auto meta = m.find("__zephlink");
    return meta != m.end() && meta->is_object() ? meta->value("type", "") : "";
  }
  const std::string& id() const { return id_; }

 private:
  RelayPeer peer_;
  std::string id_;
};

std::string dataUrl(size_t bytes) { return "data:text/plain;base64," + std::string(bytes / 4 * 4, 'Q'); }

// Each case runs in a process of its own: the relay it starts keeps its blobs in a folder of the case.
class RelayShares : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    brelvox::test::raiseOpenFileLimit();
    relay_ = std::make_unique<RelayProcess>(0, "/proc/self/exe");
    ASSERT_TRUE(relay_->started());
  }
  void TearDown() override {
    relay_.reset();
    std::filesystem::current_path(previous_);
  }
  int port() const { return relay_->port(); }

  TempFolder folder_;
  std::filesystem::path previous_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(RelayShares, AnUploaderElsewhereGetsRoomWhileOneConnectionHoldsAllItMay) {
  Member hog(2);
  ASSERT_TRUE(hog.join(port(), "uploads"));
  // Uploads of 18 MB each, none finished, until the relay says they hold too much: at most what all
  // uploads together may hold.
  const std::string chunk = dataUrl(900 * 1024);
  std::string full;
  size_t sent = 0;
  for (int upload = 0; upload < 16 && full.empty(); ++upload) {
    const std::string name = "hog" + std::to_string(upload);
    for (int i = 1; i <= 20; ++i) {
      hog.send(blobRequest(name, i, 1000, chunk, {{"context", "hogs"}}));
      sent += chunk.size();
    }
    ASSERT_TRUE(hog.roundTrip());
    if (auto refused = hog.next([](const Json& m) { return Member::type(m) == "error"; }, 0)) {
      std::string text = (*refused)["text"].get<std::string>();
      if (text.find("hold more than") != std::string::npos) full = text;
    }
  }
  ASSERT_FALSE(full.empty()) << "no refusal after " << sent << " bytes";
  EXPECT_NE(full.find("its address"), std::string::npos) << full;

  Member other(3);
  ASSERT_TRUE(other.join(port(), "uploads"));
  other.send(blobRequest("small.txt", 1, 1, dataUrl(1000), {{"context", "others"}}));
  auto answer = other.blobAnswer("small.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Member::type(*answer), "blob") << answer->dump();
}

TEST_F(RelayShares, ANewChannelStoresABlobAfterOneConnectionMadeManyContexts) {
  Member maker(2);
  ASSERT_TRUE(maker.join(port(), "contexts"));
  const int contexts = 1100;
  for (int i = 0; i < contexts; ++i)
    maker.send(blobRequest("x.txt", 1, 1, dataUrl(8), {{"context", "ctx" + std::to_string(i)}}));
  int stored = 0;
  for (int i = 0; i < contexts; ++i) {
    auto answer = maker.blobAnswer("x.txt");
    ASSERT_TRUE(answer) << i;
    stored += Member::type(*answer) == "blob" ? 1 : 0;
  }
  EXPECT_LT(stored, contexts);

  Member newcomer(3);
  ASSERT_TRUE(newcomer.join(port(), "fresh"));
  newcomer.send(blobRequest("n.txt", 1, 1, dataUrl(8), {{"channel", "fresh"}}));
  auto answer = newcomer.blobAnswer("n.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Member::type(*answer), "blob") << answer->dump();
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "blob" / "channel.fresh" / "n.txt"));
}

TEST_F(RelayShares, AConnectionIsAMemberOfAtMost64ChannelsWhateverItsHandshakes) {
  Member member(2);
  ASSERT_TRUE(member.join(port(), "hs0"));
  int refused = 0;
  for (int i = 1; i < 200; ++i) {
    member.sendText(handshakeText("hs" + std::to_string(i), Json::object(), member.id()));
    auto reply = member.next([](const Json& m) { return Member::type(m) == "connectionId" || Member::type(m) == "error"; });
    ASSERT_TRUE(reply) << i;
    refused += Member::type(*reply) == "error" ? 1 : 0;
  }
  int joined = 0;
  for (int i = 0; i < 200; ++i) {
    auto page = brelvox::json::parse(brelvox::test::rawGet(port(), "/api/channel/hs" + std::to_string(i) + "/").body);
    ASSERT_TRUE(page) << i;
    if (page->contains("members") && (*page)["members"].contains(member.id())) ++joined;
  }
  EXPECT_EQ(joined, 64);
  EXPECT_EQ(refused, 200 - 64);
}

TEST_F(RelayShares, OneAddressStoresAShareOfPropertiesAndOthersStillStore) {
  const std::string value(60 * 1024, 'v');
  auto store = [&](Member& member, const std::string& key) {
    member.send(message({{"type", "request"}, {"request", "setChannelProperty"}, {"key", key}, {"value", value}}));
    auto answer = member.next([](const Json& m) {
      return Member::type(m) == "response" && m["__zephlink"].value("response", "") == "setChannelProperty";
    });
    return answer && !answer->at("__zephlink").contains("error") ? std::string() : answer ? answer->dump().substr(0, 300) : "no answer";
  };
  std::vector<std::unique_ptr<Member>> members;
  size_t stored = 0;
  std::string refusal;
  for (int c = 0; c < 40 && refusal.empty(); ++c) {
    members.push_back(std::make_unique<Member>(2));
    ASSERT_TRUE(members.back()->join(port(), "store" + std::to_string(c)));
    for (int k = 0; k < 15 && refusal.empty(); ++k) {
      refusal = store(*members.back(), "k" + std::to_string(k));
      if (refusal.empty()) stored += value.size();
    }
  }
  EXPECT_NE(refusal.find("would pass"), std::string::npos) << refusal;
  EXPECT_LE(stored, size_t{16} * 1024 * 1024);
  EXPECT_GE(stored, size_t{15} * 1024 * 1024);

  Member other(3);
  ASSERT_TRUE(other.join(port(), "elsewhere"));
  EXPECT_EQ(store(other, "mine"), "");
}

// "value('aaaa').replace('a','aa')...": every step doubles the text, up to the bound of one path.
std::string doublingPath(int steps) {
  std::string path = "value('aaaa')";
  for (int i = 0; i < steps; ++i) path += ".replace('a','aa')";
  return path;
}

TEST_F(RelayShares, OneMessageOfManyDoublingPathsCostsLittleCpu) {
  Member member(2);
  ASSERT_TRUE(member.join(port(), "paths"));
  Json setting = Json::object();
  for (int i = 0; i < 2200; ++i) setting["p" + std::to_string(i)] = doublingPath(20);
  const Json costly = message({{"channel", "paths"}, {"setChannelProperty", setting}});
  ASSERT_LT(costly.dump().size(), size_t{1024 * 1024});
  ASSERT_TRUE(member.roundTrip());
  const int64_t before = brelvox::test::cpuMillisOf(relay_->pid());
  member.send(costly);
  ASSERT_TRUE(member.roundTrip());
  const int64_t spent = brelvox::test::cpuMillisOf(relay_->pid()) - before;
  // Each path alone may do 4 MiB of text work; 2,200 of them with a budget each took tens of seconds.
  EXPECT_LT(spent, 2000 * kSanitizerSlowdown);
}

TEST_F(RelayShares, AfterSixteenAddressesMadeWhatTheyMayAMemberFromAnotherJoinsANewChannel) {
  std::atomic<int> made{0};
  std::vector<std::thread> makers;
  makers.reserve(16);
  for (int a = 0; a < 16; ++a)
    makers.emplace_back([&, a] {
      const std::string source = loopbackAddress(10 + a);
      for (int i = 0; i < 300; ++i) {
        auto reply = brelvox::test::rawHttpFrom(source, port(), "GET", "/api/channel/m" + std::to_string(a) + "x" +
                                                                       std::to_string(i) + "/");
        auto page = brelvox::json::parse(reply.body);
        if (!page || page->contains("error")) break;
        ++made;
      }
    });
  for (auto& maker : makers) maker.join();
  EXPECT_GT(made.load(), 3000);

  Member late(40);
  EXPECT_TRUE(late.join(port(), "latecomer"));
  // Nobody joined them: the channels the addresses made go soon, however often they are read.
  auto channelCount = [&] {
    auto stats = brelvox::json::parse(brelvox::test::rawGet(port(), "/api/channels/stats/").body);
    return stats ? (*stats)["channels"].get<int64_t>() : -1;
  };
  EXPECT_TRUE(brelvox::test::waitFor([&] { return channelCount() >= 0 && channelCount() < 100; }, 60000))
      << channelCount();
}

// Raw member sockets whose frames are read and thrown away as they come, so none backs up.
class Drain {
 public:
  Drain() {
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      while (!stop_) {
        std::vector<pollfd> polled;
        {
          std::lock_guard lock(mutex_);
          for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
        }
        if (polled.empty() || ::poll(polled.data(), polled.size(), 50) <= 0) {
          if (polled.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        for (auto& p : polled)
          if (p.revents & POLLIN) ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      }
    });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads server frames from a raw socket at a given pace; counts the texts holding a marker.
struct PacedReader {
  int fd;
  size_t bytesPerSecond;
  std::string buffered;
  bool closed = false;

  // Reads until count texts holding marker came, the server closed, or timeoutMs passed.
  int readUntil(const std::string& marker, int count, int timeoutMs) {
    int seen = 0;
    const auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    std::vector<char> chunk(16 * 1024);
    while (seen < count && !closed) {
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed > std::chrono::milliseconds(timeoutMs)) break;
      // Never ahead of the pace.
      auto allowed = static_cast<size_t>(std::chrono::duration<double>(elapsed).count() * bytesPerSecond) + chunk.size();
      if (taken >= allowed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      taken += static_cast<size_t>(n);
      buffered.append(chunk.data(), static_cast<size_t>(n));
      seen += takeFrames(marker);
    }
    return seen;
  }
  int takeFrames(const std::string& marker) {
    int seen = 0;
    for (;;) {
      if (buffered.size() < 2) return seen;
      const auto* b = reinterpret_cast<const unsigned char*>(buffered.data());
      size_t length = b[1] & 0x7F;
      size_t head = 2;
      if (length == 126) {
        if (buffered.size() < 4) return seen;
        length = (size_t{b[2]} << 8) | b[3];
        head = 4;
      } else if (length == 127) {
        if (buffered.size() < 10) return seen;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
        head = 10;
      }
      if (buffered.size() < head + length) return seen;
      if ((b[0] & 0x0F) == 0x8) closed = true;
      if (std::string_view(buffered).substr(head, length).find(marker) != std::string_view::npos) ++seen;
      buffered.erase(0, head + length);
    }
  }
};

bool sendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The socket of a member that has been upgraded and has sent its handshake.
int rawMember(int port, const std::string& source, const std::string& handshake, int receiveBuffer = 0) {
  int fd = brelvox::test::connectLoopback(port, 20000, source, receiveBuffer);
  if (fd < 0) return -1;
  std::string head;
  char c;
  bool upgraded = sendAll(fd, brelvox::test::upgradeRequest("/channel/", port));
  while (upgraded && head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (!upgraded || head.rfind("HTTP/1.1 101", 0) != 0 || !sendAll(fd, brelvox::test::maskedFrame(0x1, handshake))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RelayShares, ANewcomerReadingAtFiveMegabytesASecondJoinsAChannelOfBigMembers) {
  // Their statuses together pass the newcomer's 16 MiB send queue either way; a sanitizer build takes
  // fewer, as every join sends the joiner's properties to all who came before.
  const int members = kSanitizerSlowdown > 1 ? 70 : 130;
  Json properties = Json::object();
  const std::string value(60 * 1024, 'p');
  for (int i = 0; i < 4; ++i) properties["k" + std::to_string(i)] = value;
  properties["k4"] = std::string(12 * 1024, 'p');
  ASSERT_LT(properties.dump().size(), size_t{256 * 1024});
  ASSERT_GT(properties.dump().size(), size_t{250 * 1024});
  const std::string handshake = handshakeText("crowd", properties);

  Drain drain;
  for (int i = 0; i < members; ++i) {
    int fd = rawMember(port(), loopbackAddress(10 + i / 32), handshake);
    ASSERT_GE(fd, 0) << i;
    drain.add(fd);
  }
  ASSERT_TRUE(brelvox::test::waitFor([&] {
    auto page = brelvox::json::parse(brelvox::test::rawGet(port(), "/api/channel/crowd/").body);
    return page && (*page)["memberCount"] == members;
  }, 200000)) << brelvox::test::rawGet(port(), "/api/channel/crowd/").body.substr(0, 300);

  int fd = rawMember(port(), loopbackAddress(31), handshakeText("crowd"), 64 * 1024);
  ASSERT_GE(fd, 0);
  PacedReader reader{fd, 5 * 1000 * 1000, {}};
  const int statuses = reader.readUntil("\"ConnectionStatus\"", members, 120000);
  ::close(fd);
  EXPECT_EQ(statuses, members);
  EXPECT_FALSE(reader.closed);
}

}  // namespace
}  // namespace zephlink::test
