/*
 * Runs the MPD backend against scripted servers and checks the records it returns, the exact
 * command lines it sends and what it prints to stderr. Building the backend already opens a
 * connection, so the server or refusing port must exist first, and a capture of that attempt must
 * start before it. After that, getPlayerState fetches or reconnects once the hand-moved clock has
 * passed 500 ms, which is why tests advance it by 501 before a poll. Commands go out at once on
 * the open connection.
 */
#include "api/mpd/MPDRemote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mpd/MPDMusicTrack.h"
#include "api/mpd/ScriptedMpd.h"
#include "platform/threads/TaskRunner.h"
#include "support/FakePlayer.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;
using testing::HasSubstr;

class MPDRemoteTest : public testing::Test {
 protected:
  // The backend goes on reading these settings at later attempts, so they must outlive it. A
  // second call in one test would replace them under the earlier backend.
  std::shared_ptr<MPDRemote> connect(int port) {
    settings = std::make_unique<Settings>(test::mpdSettings(port));
    return std::make_shared<MPDRemote>(*settings, clock.clock(), test::quickTimeouts());
  }

  test::ManualClock clock;
  test::ScriptedMpd mpd;
  std::unique_ptr<Settings> settings;
};

TEST_F(MPDRemoteTest, NoServerGivesTheRefusalAsErrorRecordAndRetriesOnlyAfter500Ms) {
  test::RefusingPort gone;
  testing::internal::CaptureStderr();
  auto remote = connect(gone.port());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("MPD Connection Exception: Connection refused\n"));
  auto record = remote->getPlayerState();
  EXPECT_EQ(record->at("artist"), "ERROR");
  EXPECT_EQ(record->at("title"), "Connection refused");
  EXPECT_EQ(record->at("error"), true);

  // A server that refuses in its greeting: the record shows the text after "Invalid MPD greeting:".
  MpdFakeServer refusing({[](FakeMpdPeer& peer) { peer.send("OK\n"); }});
  settings->put("mpdPort", refusing.port());
  clock.advance(500);
  // The limit is strict: at exactly 500 ms the old record comes back and the new port sees no
  // connection. One more millisecond triggers the attempt, which reads the port from the settings
  // again.
  EXPECT_EQ(remote->getPlayerState(), record);
  EXPECT_EQ(refusing.connections(), 0);
  clock.advance(1);
  EXPECT_EQ(remote->getPlayerState()->at("title"), "OK");
  EXPECT_EQ(refusing.connections(), 1);
}

TEST_F(MPDRemoteTest, ConnectedRecordIsTheErrorRecordWithTheServerFlagsUntilTheFirstFetch) {
  mpd.setStatus({"volume: 80", "repeat: 1", "random: 1", "state: play", "duration: 245.5", "elapsed: 12.4"});
  mpd.setSong({"file: a.flac", "Artist: Ann", "Title: One"});
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server.port());
  auto first = *remote->getPlayerState();
  // Connecting sends one status, but only its repeat and random reach this record: volume stays 0
  // although the server said 80. The dump is compared as text, so key order counts.
  EXPECT_EQ(first.dump(), R"({"artist":"ERROR","title":"No MPD Connection","playerState":0,"duration":0,)"
                          R"("position":0,"volume":0,"repeat":true,"shuffle":true,"lastStateFetch":1000000,"error":true})");
  clock.advance(501);
  auto fetched = *remote->getPlayerState();
  // Times are rounded to whole seconds, 245.5 to 246 and 12.4 to 12. lastStateFetch is the clock's
  // start of 1000000 plus 501, and the error key is gone.
  EXPECT_EQ(fetched.dump(), R"({"artist":"Ann","title":"One","playerState":1,"duration":246,"position":12,)"
                            R"("volume":80,"repeat":true,"shuffle":true,"lastStateFetch":1000501})");
  // The cover is asked for by a background task, so the command list is complete only once the
  // runner is idle. The script answers readpicture with a bare OK, which holds no picture, so
  // albumart follows.
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"status", "status", "currentsong", R"(readpicture "a.flac" "0")",
                                                         R"(albumart "a.flac" "0")"}));
}

TEST_F(MPDRemoteTest, CommandsSendTheirLines) {
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server.port());
  clock.advance(501);
  remote->getPlayerState();  // volume 50 is now the kept volume, and is sent all the same
  // Skips what the connect and the poll sent. The script names no song, so no cover request mixes
  // into the exact list below.
  const size_t before = server.commands().size();
  remote->play();
  remote->pause();
  remote->next();
  remote->previous();
  remote->setRepeat(true);
  remote->setRepeat(false);
  remote->setShuffle(true);
  remote->setShuffle(false);
  remote->setVolume(50);
  remote->setVolume(55);
  // Above the range, so it goes out as 100.
  remote->setVolume(150);
  // Neither a track of another kind nor a null one sends a line; only the MPD track below yields
  // an add.
  remote->enqueue(std::make_shared<test::FakeTrack>("Ann", "One"));
  remote->enqueue(nullptr);
  remote->enqueue(std::make_shared<MPDMusicTrack>("Ann", "One", "alpha/one \"live\".flac"));
  auto all = server.commands();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"play", R"(pause "1")", "next", "previous", R"(repeat "1")", R"(repeat "0")",
                                      R"(random "1")", R"(random "0")", R"(setvol "50")", R"(setvol "55")", R"(setvol "100")",
                                      R"(add "alpha/one \"live\".flac")"}));
}

TEST_F(MPDRemoteTest, AckIsAnsweredByOneReopenAndResendThenPrinted) {
  mpd.setHook([](const std::string& command, int) -> std::optional<std::string> {
    if (command == "play") return "ACK [2@0] {play} Bad song index\n";
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server.port());
  testing::internal::CaptureStderr();
  remote->play();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("ACK [2@0] {play} Bad song index"));
  // The leading number is the connection's index: play is refused on 0, sent once more on 1, and
  // the second ACK is printed instead of retried. The reopen sends no status of its own.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"0 status", "0 play", "1 play"}));
  // The connection stays as the reopen left it and serves the next command.
  remote->next();
  EXPECT_EQ(server.received().back(), "1 next");
}

TEST_F(MPDRemoteTest, WithoutConnectionCommandsSendNothingAndSearchIsEmpty) {
  test::RefusingPort gone;
  auto remote = connect(gone.port());
  // Starts after the connect, so the refusal printed there cannot satisfy the checks below.
  testing::internal::CaptureStderr();
  remote->play();
  remote->setVolume(40);
  auto found = remote->searchLibrary("x");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("Not connected to MPD"));
  EXPECT_THAT(printed, testing::Not(HasSubstr("setVolume")));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST_F(MPDRemoteTest, FailedFetchRecordsTheFullMessageDisconnectsAndReconnectsAtTheNextPoll) {
  auto closingAfterReply = [&](FakeMpdPeer& peer) {
    peer.greet();
    while (auto line = peer.readLine()) {
      if (*line == "currentsong") {
        // A line without the closing OK, then the return ends the connection in mid-reply.
        peer.send("Artist: cut short\n");
        return;
      }
      peer.send(MpdFakeServer::reply({}));
    }
  };
  MpdFakeServer server({closingAfterReply, closingAfterReply, mpd.script()});
  auto remote = connect(server.port());
  clock.advance(501);
  auto failed = remote->getPlayerState();
  EXPECT_EQ(failed->at("title"), "MPD connection closed during command: currentsong");
  EXPECT_EQ(failed->at("error"), true);
  // The failed currentsong was tried again on a second connection, which broke off the same way;
  // the third script serves the next poll.
  EXPECT_EQ(server.connections(), 2);
  clock.advance(501);
  auto back = remote->getPlayerState();
  EXPECT_FALSE(back->contains("error")) << back->dump();
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(MPDRemoteTest, SearchMakesOneTrackPerSongInReplyOrder) {
  mpd.setHook([](const std::string& command, int) -> std::optional<std::string> {
    if (command == R"(search title "Sun \"rise\"")")
      return MpdFakeServer::reply({"Artist: before any file", "file: alpha/sunrise.flac", "Artist: Ann Alpha",
                                   "Title: Sunrise", "file: gamma/sun.flac", "Title: Sun"});
    return std::nullopt;
  });
  MpdFakeServer server({mpd.script()});
  auto remote = connect(server.port());
  auto found = remote->searchLibrary("Sun \"rise\"");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]->getArtist(), "Ann Alpha");
  EXPECT_EQ((*found)[0]->getTitle(), "Sunrise");
  // Tags belong to the file line above them: the Artist before the first file is dropped, and Ann
  // Alpha does not carry over to the second song.
  EXPECT_EQ((*found)[1]->getArtist(), "");
  EXPECT_EQ((*found)[1]->getTitle(), "Sun");
  remote->enqueue((*found)[1]);
  const auto commands = server.commands();
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{R"(search title "Sun \"rise\"")", R"(search artist "Sun \"rise\"")",
                                      R"(add "gamma/sun.flac")"}));
}

}  // namespace
}  // namespace brelvox
