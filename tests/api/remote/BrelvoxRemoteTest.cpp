/*
 * Drives a BrelvoxRemote against a real WebServer on a free local port, so that the websocket, the
 * keep-alive thread and the commands are exercised end to end. A typical case gives the server a
 * state with poll(), makes the backend with forHost() and waits for connected() before it checks
 * more. State flows from the server's messages into the backend's record, read with
 * getPlayerState(); commands flow the other way and end up in app.calls(). Both cross threads, so
 * a case waits for a result with waitForState() or test::waitFor(). Much of the outcome is visible
 * only in log lines, so output capture starts before the step that prints them.
 */
#include "api/remote/BrelvoxRemote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/remote/RemoteFixture.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::Not;

class BrelvoxRemoteTest : public test::RemoteFixture {};

// Every field is fixed, lastStateFetch too, so two calls with equal arguments give equal objects.
// timeProgress restates position and duration: 5 of 200 seconds is "00:05 / 03:20". A test that
// moves one has to move the other.
Json peerState(const std::string& title = "One", int volume = 90) {
  return Json{{"artist", "Ann"},   {"title", title},       {"playerState", 1},     {"duration", 200},
              {"position", 5},     {"volume", volume},     {"repeat", false},      {"shuffle", true},
              {"lastStateFetch", 1}, {"timeProgress", "00:05 / 03:20"}, {"fadeDirection", 0},
              {"player", "mpd"},   {"host", "peer"}};
}

TEST_F(BrelvoxRemoteTest, WithoutAHostItAsksForOneAndConfigureConnects) {
  testing::internal::CaptureStderr();
  select(quick());
  EXPECT_EQ(remote->getPlayerState(), nullptr);
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "Configure Target Host"; }));
  // Comparing the dumped text also fixes the order of the keys, which is not alphabetical.
  // lastStateFetch is read back from the record itself, so any integer passes.
  EXPECT_EQ(remote->getPlayerState()->dump(),
            R"({"artist":"ERROR","title":"Configure Target Host","playerState":0,"duration":0,"position":0,)"
            R"("volume":0,"repeat":false,"shuffle":false,"lastStateFetch":)" +
                std::to_string(remote->getPlayerState()->at("lastStateFetch").get<int64_t>()) + "}");
  EXPECT_FALSE(remote->eventsUrl());
  EXPECT_FALSE(remote->keepAliveRunning());
  EXPECT_EQ(remote->getArtwork(), nullptr);
  // Launching the thread logs a line with "Keep alive" in it, so its absence shows that none was
  // started.
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("Keep alive")));
}

TEST_F(BrelvoxRemoteTest, NullServerSettingMeansThisComputer) {
  // A setting stored as null differs from one that was never stored: the case above, without the
  // setting, asks for a host, while null gives 127.0.0.1. It is stored before select() because the
  // backend is made from these settings.
  settings.put("brelvoxRemoteServer", nullptr);
  select(quick());
  EXPECT_EQ(remote->eventsUrl(), "ws://127.0.0.1:" + std::to_string(port) + "/events/");
  EXPECT_TRUE(connected());
}

TEST_F(BrelvoxRemoteTest, MessagesBecomeTheRecordWholeAsTheyArrive) {
  // The server needs a state before the backend connects, since the welcome message repeats the
  // last one.
  poll(peerState());
  testing::internal::CaptureStdout();
  forHost("127.0.0.2");
  EXPECT_EQ(remote->eventsUrl(), "ws://127.0.0.2:" + std::to_string(port) + "/events/");
  ASSERT_TRUE(connected());
  // The welcome message: the last state with the control flags.
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("transportControl"); }));
  EXPECT_EQ(remote->getPlayerState()->at("title"), "One");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Connecting to : ws://127.0.0.2:" + std::to_string(port) + "/events/\n"));

  Json second = peerState("Two");
  poll(second);
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "Two"; }));
  // Equality of the whole object shows that a message replaces the record: the welcome's
  // transportControl key is gone.
  EXPECT_EQ(*remote->getPlayerState(), second);
  auto held = remote->getPlayerState();
  EXPECT_EQ(remote->getPlayerState(), held);  // no age rule: the same object until the next message

  server.broadcastJSONObject(WebServer::transportControlMessage(false));
  // Merged into the 13 keys held, this message would give 14; replacing them leaves 1.
  ASSERT_TRUE(waitForState([](const Json& s) { return s.size() == 1; }));
  EXPECT_EQ(remote->getPlayerState()->dump(), R"({"transportControl":false})");
}

// The other instance answers a command with its new state; the host is told at once so that the next
// pass shows it, but not for the position that moves every second.
TEST_F(BrelvoxRemoteTest, AChangedStateAsksTheHostForAPassAndTheTickingPositionDoesNot) {
  poll(peerState("One"));
  forHost("127.0.0.2");
  ASSERT_TRUE(connected());
  // Past the welcome, which also holds the control flags.
  poll(peerState("One"));
  ASSERT_TRUE(waitForState([](const Json& s) { return !s.contains("transportControl"); }));
  // Connecting may already have told the host something, so the checks below count from here and
  // not from zero.
  const int atStart = host.statesArrived;
  // Only the fields that move with time differ from the state held: position 5 becomes 6, with its
  // text and the fetch time.
  Json ticked = peerState("One");
  ticked["position"] = 6;
  ticked["timeProgress"] = "00:06 / 03:20";
  ticked["lastStateFetch"] = 2;
  poll(ticked);
  poll(peerState("Two"));
  // Messages on one connection arrive in order, so once "Two" is held the ticked state has been
  // handled as well. Had the tick also been reported, the count would be atStart + 2.
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "Two"; }));
  EXPECT_EQ(host.statesArrived, atStart + 1);
  // Not once the backend is no longer the current player.
  host.current.set(nullptr);
  poll(peerState("Three"));
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "Three"; }));
  EXPECT_EQ(host.statesArrived, atStart + 1);
}

TEST_F(BrelvoxRemoteTest, CommandsTravelAsCommandMessages) {
  poll(peerState("One", 90));
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  // setVolume() sends nothing while no state has been received, so the record has to be there
  // before the commands start.
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("volume"); }));
  testing::internal::CaptureStderr();
  remote->play();
  remote->pause();
  remote->next();
  remote->previous();
  remote->setRepeat(true);
  remote->setShuffle(true);  // sent even though the record says shuffle is on
  remote->setVolume(90);  // as held, sent all the same: the hub compares
  // Above the range: 120 goes out as 100. The Transmit line checked below shows that the limit is
  // applied before sending, not by the server.
  remote->setVolume(120);
  remote->enqueue(nullptr);
  EXPECT_FALSE(remote->searchLibrary("x").has_value());
  // Ten methods were called, but enqueue(nullptr) and searchLibrary() send nothing, which leaves 8
  // commands. The server handles them on its own threads, hence the wait.
  ASSERT_TRUE(test::waitFor([&] { return app.calls().size() == 8; }));
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"play", "pause", "next", "previous", "repeat:true", "shuffle:true",
                                                   "setVolume:90", "setVolume:100"}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Transmit: {\"cmd\":\"play\"}\n"));
  EXPECT_THAT(err, HasSubstr("Transmit: {\"shuffle\":true}\n"));
  EXPECT_THAT(err, HasSubstr("Transmit: {\"volume\":100}\n"));
}

TEST_F(BrelvoxRemoteTest, WhileNotConnectedCommandsAreDroppedQuietly) {
  select("127.0.0.1", [&] {
    auto options = quick();
    // This is far longer than the 5 s TearDown() allows for the task runner to become idle, so a
    // pending start-up must not hold a task until its delay has run out.
    options.startUpDelayMs = 60000;  // never connects during this test
    return options;
  }());
  testing::internal::CaptureStderr();
  remote->next();
  remote->setShuffle(true);
  // Unlike the two commands before it, setVolume() depends on the record and so reports why it did
  // nothing.
  remote->setVolume(40);  // no record yet: a failure line, nothing sent
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("Transmit")));
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote setVolume: no state has been received yet"));
  EXPECT_TRUE(app.calls().empty());
}

TEST_F(BrelvoxRemoteTest, KeepAliveReconnectsAfterTheOtherInstanceWentAway) {
  testing::internal::CaptureStderr();
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  // Only a connection open on the client's side too ends with the close line checked below.
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("transportControl"); }));
  server.setState(false);
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("artist", "") == "ERROR"; }));
  // While the server is away, each keep-alive attempt fails and makes a new error record.
  auto closedRecord = remote->getPlayerState();
  // Records are compared by address, since two failures can have the same content. closedRecord
  // keeps the old object alive, so its address cannot be reused by a new one.
  ASSERT_TRUE(test::waitFor([&] { return remote->getPlayerState() != closedRecord; }));
  // A lost connection is worth retrying and its record has no "error" key; a refused host name
  // does set that key.
  EXPECT_FALSE(remote->getPlayerState()->contains("error"));
  server.setState(true);
  ASSERT_TRUE(connected());
  poll(peerState("Back"));
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("title", "") == "Back"; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Connection Closed - BrelvoxRemote (Auto Reconnect)\n"));
  EXPECT_THAT(err, HasSubstr("Connection Error - BrelvoxRemote (Auto Reconnect)\n"));
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - No connection detected by keep alive reconnecting...\n"));
  // A reconnect passes the same launch check as the first connect. It finds the thread running, so
  // one backend does not gather several keep-alive threads.
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - Keep alive thread already active, no need to launch another\n"));
  EXPECT_TRUE(remote->keepAliveRunning());
}

TEST_F(BrelvoxRemoteTest, ThreadsEndOnceAnotherPlayerIsSelected) {
  testing::internal::CaptureStderr();
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  // The server takes the session before the client has read its answer; a client stopped before then
  // reports an error, not the close this case checks. The welcome message shows the client's side open.
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("transportControl"); }));
  EXPECT_TRUE(remote->keepAliveRunning());
  // The fixture still holds the backend in remote, so what ends the threads here is the change of
  // current player and not the backend's destruction.
  host.current.set(std::make_shared<test::FakePlayer>());
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_FALSE(remote->keepAliveRunning());
  ASSERT_TRUE(test::waitFor([&] { return server.sessionCount() == 0; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - Keep alive thread is null, launching now\n"));
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote - Stopping websocketClient...."));
  EXPECT_THAT(err, HasSubstr("Connection Closed - BrelvoxRemote (kill)\n"));
  // The two lines are matched as one string because the order matters: the client has finished
  // stopping before the keep-alive thread reports its exit.
  EXPECT_THAT(err, HasSubstr("DONE\nBrelvoxRemote - Exiting Keep Alive Thread!\n"));

  // A later connect starts a new keep-alive thread, which ends at once: this is not the current player.
  testing::internal::CaptureStderr();
  remote->connect();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("BrelvoxRemote - Keep alive thread is dead, but exists, launching new one\n"));
}

TEST_F(BrelvoxRemoteTest, ThreadsEndWhenTheApplicationStopsOrTheBackendIsReleased) {
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  // The backend is still the current player here, so the running flag alone has to end the thread
  // and close the session.
  host.running = false;
  ASSERT_TRUE(test::waitFor([&] { return !remote->keepAliveRunning() && server.sessionCount() == 0; }));

  host.running = true;
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  // The host and the fixture each own the backend through a shared pointer. Both references have
  // to go before it can be released.
  host.current.set(nullptr);
  remote.reset();
  EXPECT_TRUE(TaskRunner::shared().waitIdle(5000));
  EXPECT_TRUE(test::waitFor([&] { return server.sessionCount() == 0; }));
}

TEST_F(BrelvoxRemoteTest, UnreachableInstanceGivesItsFailureAsTitle) {
  int closedPort = 0;
  {
    test::FakeApplication other;
    // Port 0 lets the system choose a free port. The server is destroyed at the end of this block,
    // so the port read from it then has no listener and a connection to it is refused.
    WebServer gone(other, 0);
    gone.setState(true);
    closedPort = gone.port();
  }
  auto options = quick();
  options.port = closedPort;
  testing::internal::CaptureStderr();
  select("127.0.0.1", options);
  ASSERT_TRUE(waitForState([](const Json& s) { return s.value("artist", "") == "ERROR"; }));
  const std::string err = testing::internal::GetCapturedStderr();
  auto record = remote->getPlayerState();
  EXPECT_FALSE(record->contains("error"));
  // The wording of the failure is left open; what counts is that the title and the log line carry
  // the same text.
  EXPECT_FALSE(record->value("title", "").empty());
  EXPECT_THAT(err, HasSubstr("BrelvoxRemote websocket: " + record->value("title", "")));
  EXPECT_THAT(err, HasSubstr("Connection Error - BrelvoxRemote (Auto Reconnect)\n"));
}

TEST_F(BrelvoxRemoteTest, AHostThatIsNoPlainNameIsRefusedAsTheAttemptsFailure) {
  forHost("127.0.0.1:1/x?");
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("error"); }));
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Not a host name or address: 127.0.0.1:1/x?");
  // Trying again cannot make the name valid, so no keep-alive thread is started, unlike for an
  // instance that is merely unreachable.
  EXPECT_FALSE(remote->keepAliveRunning());
  EXPECT_EQ(remote->getArtwork(), nullptr);
}

TEST_F(BrelvoxRemoteTest, NonObjectFramesLeaveTheRecord) {
  poll(peerState());
  forHost("127.0.0.1");
  ASSERT_TRUE(connected());
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("title"); }));
  auto held = remote->getPlayerState();
  testing::internal::CaptureStderr();
  server.broadcastJSONObject(Json::array({1, 2}));
  // This object follows the array on the same connection, so once its marker shows in the record
  // the array has been handled and its log line written.
  server.broadcastJSONObject(Json{{"marker", true}});
  ASSERT_TRUE(waitForState([](const Json& s) { return s.contains("marker"); }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("BrelvoxRemote onText: not a JSON object: [1,2]"));
}

}  // namespace
}  // namespace brelvox
