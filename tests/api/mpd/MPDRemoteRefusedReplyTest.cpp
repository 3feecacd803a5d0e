// The backend behind a server whose replies the caps refuse or that answers out of step: the record says
// so at once, nothing is sent again on that connection, and the next pass connects once.
#include "api/mpd/MPDRemote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/MPDConnection.h"
#include "api/mpd/ScriptedMpd.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;
using testing::HasSubstr;
using testing::StartsWith;

size_t countOf(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
}

class MPDRemoteRefusedReplyTest : public testing::Test {
 protected:
  // Reading every line counts against the deadline: a busy machine must reach the caps first.
  std::shared_ptr<MPDRemote> connect(const MpdFakeServer& server) {
    settings = std::make_unique<Settings>(test::mpdSettings(server.port()));
    return std::make_shared<MPDRemote>(*settings, clock.clock(), MPDTimeouts{2000, 60000});
  }
  PlayerState poll(MPDRemote& remote) {
    clock.advance(501);
    return remote.getPlayerState();
  }
  void TearDown() override { EXPECT_TRUE(TaskRunner::shared().waitIdle(10000)); }

  test::ManualClock clock;
  std::unique_ptr<Settings> settings;
};

// Every "status" after the connection's first is answered by the case's reply.
TEST_F(MPDRemoteRefusedReplyTest, ARefusedOrOutOfStepReplyIsShownAndNotAskedForAgain) {
  struct Case {
    const char* name;
    std::string reply;
    const char* title;
  };
  const Case cases[] = {
      {"line over the cap", "volume: " + std::string(MPDRemote::MPDConnection::kMaxLineBytes + 10, '5') + "\nOK\n",
       "MPD reply line longer than 1048576 bytes"},
      {"garbage in the reply", "volume: 5\n\x01\x02 garbage\nOK\n",
       "MPD sent a line that does not answer status: ?? garbage"},
      {"notice in the reply", "changed: player\nvolume: 5\nOK\n",
       "MPD sent a line that does not answer status: changed: player"},
  };
  for (const auto& c : cases) {
    std::atomic<int> statuses{0};
    MpdFakeServer server({[&](FakeMpdPeer& peer) {
      peer.greet();
      peer.answer([&](const std::string& command) {
        if (command == "status" && statuses++ > 0) return c.reply;
        return MpdFakeServer::reply({"volume: 5"});
      });
    }});
    auto remote = connect(server);
    auto record = poll(*remote);
    EXPECT_EQ(record->at("title"), c.title) << c.name;
    EXPECT_EQ(record->at("error"), true) << c.name;
    EXPECT_EQ(server.connections(), 1) << c.name;
    EXPECT_EQ(countOf(server.commands(), "status"), 2u) << c.name;
    poll(*remote);
    ASSERT_TRUE(server.waitForConnections(2, 10000)) << c.name;
    EXPECT_EQ(server.connections(), 2) << c.name;
    EXPECT_EQ(countOf(server.commands(), "status"), 3u) << c.name;
    server.stop();
  }
}

// A notice or garbage sent after a reply would be read as the next command's answer and leave every
// later reply one behind.
TEST_F(MPDRemoteRefusedReplyTest, LinesSentBetweenRepliesEndTheConnectionWithTheirText) {
  for (const char* unasked : {"changed: player\n", "\x7f\x01noise\n"}) {
    std::atomic<int> statuses{0};
    MpdFakeServer server({[&](FakeMpdPeer& peer) {
      peer.greet();
      peer.answer([&](const std::string& command) {
        if (command == "status" && statuses++ > 0) return MpdFakeServer::reply({"state: play"}) + unasked;
        return MpdFakeServer::reply({"Title: Song"});
      });
    }});
    auto remote = connect(server);
    auto record = poll(*remote);
    EXPECT_EQ(record->at("error"), true) << unasked;
    EXPECT_THAT(record->at("title").get<std::string>(), StartsWith("MPD sent a line that")) << unasked;
    EXPECT_THAT(record->at("title").get<std::string>(), HasSubstr(std::string(unasked).substr(2, 4))) << unasked;
    EXPECT_EQ(countOf(server.commands(), "currentsong"), 0u) << unasked;
    server.stop();
  }
}

TEST_F(MPDRemoteRefusedReplyTest, AGarbageGreetingIsShownPrintableAndShort) {
  std::string noise("\x89PNG\r\n\x1a\x00\xff\xfe", 10);
  for (int i = 0; i < 100; ++i) noise += static_cast<char>(i * 37);
  noise.erase(std::remove(noise.begin(), noise.end(), '\n'), noise.end());
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
    peer.send(noise + "\n");
    peer.readLine();
  }});
  auto remote = connect(server);
  const std::string title = remote->getPlayerState()->at("title");
  EXPECT_LE(title.size(), MPDRemote::MPDConnection::kMaxShownBytes + 3);
  EXPECT_FALSE(title.empty());
  for (char ch : title) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) << title;
  EXPECT_EQ(title.find("\xEF\xBF\xBD"), std::string::npos) << title;
}

// 100,000 distinct lines are inside every cap; their reading must not hold the poll past the deadline.
TEST_F(MPDRemoteRefusedReplyTest, AStatusOfManyDistinctLinesGivesItsRecord) {
  std::string reply;
  for (int i = 0; i < 100000; ++i) reply += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  reply += "volume: 42\nstate: play\nOK\n";
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([&](const std::string& command) { return command == "status" ? reply : MpdFakeServer::reply({}); });
  }});
  auto remote = connect(server);
  auto record = poll(*remote);
  EXPECT_FALSE(record->contains("error")) << record->dump();
  EXPECT_EQ(record->at("volume"), 42);
  EXPECT_EQ(record->at("playerState"), 1);
}

// A cover whose chunk is longer than the object it announced: one request, and none at later polls.
TEST_F(MPDRemoteRefusedReplyTest, ALyingCoverIsAskedForOnce) {
  MpdFakeServer server({[&](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([&](const std::string& command) {
      if (command.rfind("readpicture", 0) == 0) return std::string("size: 10\nbinary: 5000\n") + std::string(5000, 'x') + "\nOK\n";
      if (command == "currentsong") return MpdFakeServer::reply({"file: a.flac", "Title: A"});
      return MpdFakeServer::reply({"state: play"});
    });
  }});
  auto remote = connect(server);
  for (int pass = 0; pass < 4; ++pass) {
    poll(*remote);
    ASSERT_TRUE(TaskRunner::shared().waitIdle(10000));
  }
  size_t pictures = 0;
  for (const auto& command : server.commands()) pictures += command.rfind("readpicture", 0) == 0;
  EXPECT_EQ(pictures, 1u);
  EXPECT_EQ(countOf(server.commands(), "albumart \"a.flac\" \"0\""), 0u);
}

}  // namespace
}  // namespace brelvox
