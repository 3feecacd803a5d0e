// The backend behind a server that stalls or trickles: the record shows the failure at the next pass,
// a cover transfer lets other exchanges through between its chunks, and interrupt() ends it all.
#include "api/mpd/MPDRemote.h"

#include <algorithm>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/ScriptedMpd.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;
using testing::HasSubstr;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

class MPDRemoteDeadlineTest : public testing::Test {
 protected:
  std::shared_ptr<MPDRemote> connect(const MpdFakeServer& server, MPDTimeouts timeouts) {
    settings = std::make_unique<Settings>(test::mpdSettings(server.port()));
    return std::make_shared<MPDRemote>(*settings, clock.clock(), timeouts);
  }
  void TearDown() override { EXPECT_TRUE(TaskRunner::shared().waitIdle(10000)); }

  test::ManualClock clock;
  std::unique_ptr<Settings> settings;
};

TEST_F(MPDRemoteDeadlineTest, AStalledOrDripFedStatusShowsTheFailureAtTheNextPass) {
  struct Case {
    const char* name;
    std::function<void(FakeMpdPeer&)> answerStatus;
  };
  const Case cases[] = {
      {"stall", [](FakeMpdPeer& p) { p.stall(); }},
      {"drip", [](FakeMpdPeer& p) { p.drip("volume: 5\nstate: play\nOK\n", 100); }},
  };
  for (const auto& c : cases) {
    // The connection's own "status" is answered; every later one, on any connection, is not.
    std::atomic<bool> connected{false};
    MpdFakeServer server({[&](FakeMpdPeer& peer) {
      peer.greet();
      while (auto line = peer.readLine()) {
        if (*line == "status" && connected.exchange(true)) return c.answerStatus(peer);
        peer.send(MpdFakeServer::reply({"volume: 5"}));
      }
    }});
    auto remote = connect(server, {2000, 300});
    clock.advance(501);
    auto record = remote->getPlayerState();
    EXPECT_EQ(record->at("title"), "MPD gave no complete answer to status within 300 ms") << c.name;
    EXPECT_EQ(record->at("error"), true) << c.name;
    // No reopen and resend, which would double the wait; the next poll connects again.
    EXPECT_EQ(server.connections(), 1) << c.name;
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"status", "status"})) << c.name;
    clock.advance(501);
    remote->getPlayerState();
    EXPECT_EQ(server.connections(), 2) << c.name;
    server.stop();
  }
}

TEST_F(MPDRemoteDeadlineTest, ACoverTransferLetsThePollThroughBetweenItsChunks) {
  // Five slow chunks; the poll asks while the first is on its way and must not wait for the last.
  const std::string object(5 * 8192, 'p');
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([&](const std::string& command) {
      if (command == "currentsong") return MpdFakeServer::reply({"file: slow.flac"});
      if (!startsWith(command, "readpicture")) return MpdFakeServer::reply({});
      peer.delay(300);
      return MpdFakeServer::binaryChunk(object.size(),
                                        std::string_view(object).substr(test::requestedOffset(command), 8192));
    });
  }});
  auto remote = connect(server, test::quickTimeouts());
  remote->maybeRefreshArtwork("slow.flac");
  ASSERT_TRUE(server.waitForReceived(2, 5000));  // the connection's "status", then the first chunk
  clock.advance(501);
  remote->getPlayerState();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(10000));
  const auto commands = server.commands();
  const auto status = std::find(commands.begin() + 1, commands.end(), "status");
  const auto lastChunk = std::find(commands.begin(), commands.end(), R"(readpicture "slow.flac" "32768")");
  ASSERT_NE(status, commands.end());
  ASSERT_NE(lastChunk, commands.end());
  EXPECT_LT(status, lastChunk) << testing::PrintToString(commands);
}

TEST_F(MPDRemoteDeadlineTest, ACoverReplyThatStopsShortIsNotAskedForAgainAtTheNextPasses) {
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([&](const std::string& command) {
      if (command == "currentsong") return MpdFakeServer::reply({"file: short.flac"});
      if (!startsWith(command, "readpicture")) return MpdFakeServer::reply({});
      peer.send("size: 20000\nbinary: 8192\n" + std::string(100, 'p'));
      peer.delay(60'000);
      return std::string();
    });
  }});
  auto remote = connect(server, test::quickTimeouts());
  auto pictureRequests = [&] {
    auto commands = server.commands();
    return std::count_if(commands.begin(), commands.end(),
                         [](const std::string& c) { return startsWith(c, "readpicture"); });
  };
  testing::internal::CaptureStderr();
  clock.advance(501);
  ASSERT_FALSE(record::isError(*remote->getPlayerState()));
  ASSERT_TRUE(TaskRunner::shared().waitIdle(10000));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("readpicture"));
  EXPECT_EQ(pictureRequests(), 1);
  // The passes within the back-off reconnect for their status and leave the cover alone.
  for (int pass = 0; pass < 3; ++pass) {
    clock.advance(1000);
    EXPECT_FALSE(record::isError(*remote->getPlayerState())) << pass;
  }
  ASSERT_TRUE(TaskRunner::shared().waitIdle(10000));
  EXPECT_EQ(pictureRequests(), 1);
  server.stop();
}

TEST_F(MPDRemoteDeadlineTest, InterruptEndsAStalledCommandAtOnceAndLaterCallsFailWithoutTheServer) {
  test::ScriptedMpd mpd;
  test::Gate never;
  mpd.setHook([&](const std::string& command, int) -> std::optional<std::string> {
    if (startsWith(command, "setvol") || startsWith(command, "readpicture")) never.wait(20'000);
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  // A deadline far beyond the test's patience: only the interrupt can end the waits in time.
  auto remote = connect(server, {2000, 60'000});
  remote->maybeRefreshArtwork("a.flac");
  ASSERT_TRUE(server.waitForReceived(2, 5000));
  testing::internal::CaptureStderr();
  auto volume = std::async(std::launch::async, [&] { remote->setVolume(30); });
  remote->interrupt();
  ASSERT_EQ(volume.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(TaskRunner::shared().waitIdle(10000));
  remote->play();
  EXPECT_TRUE(remote->searchLibrary("x")->empty());
  clock.advance(501);
  EXPECT_EQ(remote->getPlayerState()->at("title"), "MPD connection interrupted");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("MPD connection interrupted"));
  never.open();
  EXPECT_EQ(server.connections(), 1);
  for (const auto& command : server.commands()) EXPECT_THAT(command, testing::Not(HasSubstr("play"))) << command;
}

}  // namespace
}  // namespace brelvox
