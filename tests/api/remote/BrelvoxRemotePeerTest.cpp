// Peers that go silent (also behind a link that a test cuts), that are this computer itself, or whose
// cover is broken, against the real web server of another instance.
#include <chrono>
#include <ctime>

#include <QHostInfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/remote/BrelvoxRemote.h"
#include "api/remote/CuttableLink.h"
#include "api/remote/RemoteFixture.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::Not;

Json peerState(const std::string& title) {
  return Json{{"artist", "Ann"}, {"title", title}, {"playerState", 1}, {"duration", 200}, {"position", 5},
              {"volume", 90},    {"repeat", false}, {"shuffle", true},  {"lastStateFetch", 1}};
}

class BrelvoxRemotePeerTest : public test::RemoteFixture {
 protected:
  std::shared_ptr<BrelvoxRemote> forHost(const std::string& name, BrelvoxRemoteOptions options) {
    return select(name, std::move(options));
  }
  // The other instance goes on sending a state of this title until the record meets the condition.
  bool sending(const std::string& title, const std::function<bool(const Json&)>& condition) {
    return test::waitFor([&] {
      poll(peerState(title));
      auto state = remote->getPlayerState();
      return state && condition(*state);
    });
  }
};

// The other instance stops sending (its loop stuck, say) without closing: the record turns into the
// error record, for which no cover is fetched. The keep-alive check and the redial are out of reach
// here, so the record stays as it is.
TEST_F(BrelvoxRemotePeerTest, SilentPeerIsDroppedWithTheErrorRecord) {
  BrelvoxRemoteOptions options = quick();
  options.silenceTimeoutMs = 400;
  options.keepAliveIntervalMs = 60000;
  options.redialMs = options.redialMaxMs = 60000;
  poll(peerState("One"));
  testing::internal::CaptureStderr();
  forHost("127.0.0.2", options);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "One"; }));

  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("artist", "") == "ERROR"; }));
  EXPECT_EQ(remote->getPlayerState()->at("title"), "No answer from the other instance for 1 s");
  EXPECT_EQ(remote->getPlayerState()->at("playerState"), 0);
  EXPECT_EQ(remote->getPlayerState()->value("error", false), true);
  EXPECT_EQ(remote->getArtwork(), nullptr);
  EXPECT_TRUE(test::waitFor([&] { return server.sessionCount() == 0; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - No answer from the other instance for 1 s, dropping the connection\n"));
  EXPECT_THAT(err, Not(HasSubstr("Fetching Art")));
}

// The link is cut while the other instance goes on sending: nothing arrives, nothing closes. Once it
// is mended, the keep-alive gets through again.
TEST_F(BrelvoxRemotePeerTest, ACutLinkIsDetectedThoughThePeerKeepsSendingAndReconnectedOnceMended) {
  test::CuttableLink link("127.0.0.3", port);
  BrelvoxRemoteOptions options = quick();
  options.port = link.port();
  options.silenceTimeoutMs = 400;
  options.connectTimeoutMs = 500;
  testing::internal::CaptureStderr();
  forHost("127.0.0.3", options);
  ASSERT_TRUE(sending("One", [](const Json& s) { return s.value("title", "") == "One"; }));
  link.cut();
  ASSERT_TRUE(sending("Unseen", [](const Json& s) { return s.value("artist", "") == "ERROR"; }));
  EXPECT_EQ(remote->getPlayerState()->at("title"), "No answer from the other instance for 1 s");
  link.mend();
  ASSERT_TRUE(sending("Back", [](const Json& s) { return s.value("title", "") == "Back"; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - No answer from the other instance for 1 s, dropping the connection\n"));
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - No connection detected by keep alive reconnecting...\n"));
}

// The other instance pauses (stopped, say) and goes on later: everything held on the way arrives then,
// the attempts made meanwhile included. Its state comes back well before the keep-alive check.
TEST_F(BrelvoxRemotePeerTest, APausedPeerIsShownAgainSoonAfterItGoesOn) {
  test::CuttableLink link("127.0.0.4", port);
  BrelvoxRemoteOptions options = quick();
  options.port = link.port();
  options.silenceTimeoutMs = 400;
  options.keepAliveIntervalMs = 60000;
  options.redialMs = 100;
  options.redialMaxMs = 400;
  options.connectTimeoutMs = 300;
  forHost("127.0.0.4", options);
  ASSERT_TRUE(sending("One", [](const Json& s) { return s.value("title", "") == "One"; }));
  link.cut();
  ASSERT_TRUE(sending("Unseen", [](const Json& s) { return s.value("artist", "") == "ERROR"; }));
  // An attempt made against the paused peer is held too.
  ASSERT_TRUE(test::waitFor([&] { return link.accepted() >= 2; }));
  link.resume();
  EXPECT_TRUE(sending("Back", [](const Json& s) { return s.value("title", "") == "Back"; })) << stateText();
}

TEST_F(BrelvoxRemotePeerTest, APeerThatKeepsSendingStaysConnected) {
  BrelvoxRemoteOptions options = quick();
  options.silenceTimeoutMs = 400;
  poll(peerState("One"));
  forHost("127.0.0.2", options);
  ASSERT_TRUE(connected());
  // Sending all the time for three silence time-outs: the record never becomes the error record.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  int sent = 0;
  bool dropped = false;
  test::waitFor([&] {
    poll(peerState("Tick " + std::to_string(++sent)));
    auto state = remote->getPlayerState();
    dropped = dropped || (state && state->value("artist", "") == "ERROR");
    return dropped || std::chrono::steady_clock::now() > until;
  });
  EXPECT_FALSE(dropped);
  EXPECT_EQ(server.sessionCount(), 1);
}

// This program's own web server is not another instance, by any of the names it answers to.
TEST_F(BrelvoxRemotePeerTest, ThisComputerAtTheOwnPortIsRefusedWithAClearRecord) {
  const std::string hostName = QHostInfo::localHostName().toStdString();
  for (const std::string& self : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                  std::string("127.0.0.2"), hostName, hostName + ".local"}) {
    BrelvoxRemoteOptions options = quick();
    options.ownPort = port;
    testing::internal::CaptureStderr();
    forHost(self, options);
    ASSERT_TRUE(waitForState([](const Json& s) { return s.value("artist", "") == "ERROR"; })) << self;
    EXPECT_EQ(remote->getPlayerState()->at("title"), self + " is this computer: choose another instance");
    EXPECT_EQ(remote->getPlayerState()->at("error"), true) << self;
    EXPECT_EQ(remote->getArtwork(), nullptr) << self;
    EXPECT_FALSE(remote->keepAliveRunning()) << self;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("Fetching Art"))) << self;
    EXPECT_THAT(err, HasSubstr("is this computer, not another instance")) << self;
    EXPECT_EQ(server.sessionCount(), 0) << self;
    host.current.set(nullptr);
    remote.reset();
  }
}

double processorSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A name that the hosts file gives this computer ("runsc" on some machines) is this program as much as
// "localhost" is: refused by the addresses it resolves to, at every attempt. Were it let through, this
// program's web server would hand each command back to its current player, this backend, which sends
// it on to the web server again: one next became a loop on two cores.
TEST_F(BrelvoxRemotePeerTest, AnAliasOfThisComputerIsRefusedAndCostsNoProcessorTime) {
  std::atomic<int> lookups{0};
  BrelvoxRemoteOptions options = quick();
  options.ownPort = port;
  options.resolve = [&lookups](const std::string& host) {
    ++lookups;
    return host == "bandstand" ? std::vector<std::string>{"192.0.2.7", "127.0.0.1"} : std::vector<std::string>{};
  };
  poll(peerState("One"));
  testing::internal::CaptureStderr();
  forHost("bandstand", options);
  app.afterCall = [backend = std::weak_ptr<BrelvoxRemote>(remote)](const std::string& call) {
    if (auto self = backend.lock(); self && call == "next") self->next();
  };
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("artist", "") == "ERROR"; }));
  EXPECT_EQ(remote->getPlayerState()->at("title"), "bandstand is this computer: choose another instance");
  EXPECT_EQ(remote->getPlayerState()->at("error"), true);
  EXPECT_EQ(server.sessionCount(), 0);
  EXPECT_FALSE(remote->keepAliveRunning());

  const double before = processorSeconds();
  for (int i = 0; i < 5; ++i) remote->next();
  test::waitFor([] { return false; }, 1000);
  const double used = processorSeconds() - before;
  // Every later attempt asks again: the name may have come to mean this computer since.
  const int asked = lookups;
  remote->connect();
  EXPECT_EQ(lookups, asked + 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("Transmit:")));
  EXPECT_EQ(server.sessionCount(), 0);
  EXPECT_LT(used, 0.5) << "processor seconds in one second";
}

// Another instance whose cover path fails.
class BrokenCoverApplication : public test::FakeApplication {
 public:
  Artwork getArtwork() override {
    ++asked;
    throw std::runtime_error("the cover cannot be read");
  }
  std::atomic<int> asked{0};
};

TEST(BrelvoxRemoteBrokenCover, ABrokenCoverIsAskedForAgainOnlyAfterAGrowingPause) {
  BrokenCoverApplication app;
  WebServer server(app, 0);
  server.setState(true);
  test::RemoteTestHost host;
  test::MovableClock clock;
  Settings settings;
  BrelvoxRemoteOptions options;
  options.port = server.port();
  options.startUpDelayMs = 20;
  options.artworkRetryMs = 2000;
  options.artworkRetryMaxMs = 8000;
  options.clock = clock.clock();
  std::shared_ptr<BrelvoxRemote> remote = test::selectBackend(host, settings, "127.0.0.2", options);
  app.setLastState(peerState("Song"));
  ASSERT_TRUE(test::waitFor([&] { return remote->getPlayerState() && remote->getPlayerState()->contains("title"); }));

  testing::internal::CaptureStderr();
  struct Step {
    int64_t advanceMs;
    int asked;  // the peer's cover requests so far
  };
  // Polls once a second ask at 0, then after 2, 4, 8 and 8 seconds.
  const Step steps[] = {{0, 1}, {1000, 1}, {999, 1}, {1, 2}, {3999, 2}, {1, 3}, {7999, 3}, {1, 4}, {8000, 5}};
  for (const Step& step : steps) {
    clock.advance(step.advanceMs);
    EXPECT_EQ(remote->getArtwork(), nullptr);
    EXPECT_EQ(app.asked.load(), step.asked) << "after " << step.advanceMs;
  }
  // Another song has a cover address of its own and is asked for at once.
  server.broadcastJSONObject(peerState("Next"));
  ASSERT_TRUE(test::waitFor([&] { return remote->getPlayerState()->value("title", "") == "Next"; }));
  remote->getArtwork();
  EXPECT_EQ(app.asked.load(), 6);
  testing::internal::GetCapturedStderr();
  host.current.set(nullptr);
  remote.reset();
  EXPECT_TRUE(TaskRunner::shared().waitIdle(5000));
}

}  // namespace
}  // namespace brelvox
