/*
 * Checks the WebSocket side of the web server: the welcome for a new client, the broadcasts, and
 * how incoming JSON turns into calls on the app. State goes out through poll() and
 * broadcastJSONObject(); commands come in over a real socket or straight through
 * handleWebSocketEvent(). The server works alongside the test, so results that come through a
 * socket are awaited with waitFor(). Where a client must not miss a broadcast, sessionCount() is
 * awaited first.
 */
#include <atomic>
#include <thread>

#include "WebServerFixture.h"

namespace brelvox::test {
namespace {

using EventsWebSocketTest = WebServerFixture;

// Keeps the object's own iteration order, so a test can check where a key stands.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(EventsWebSocketTest, ANewClientIsWelcomedWithTheFlagsBeforeTheFirstPollAndWithTheStateAfterIt) {
  WebSocketTestClient early;
  ASSERT_TRUE(early.connect(port));
  EXPECT_EQ(early.receiveText(), R"({"transportControl":true,"volumeControl":true})");
  // A connected client may not be registered as a session yet; polling before that could pass it
  // by.
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 1; }));

  app.settings().put("remoteTransportControl", false);
  app.settings().put("remoteVolumeControl", "maybe");  // unreadable: counts as true
  Json state = sampleState();
  poll(state);
  // A broadcast carries the bare state. The two flags are added only to the welcome of a client
  // that connects once a state exists.
  EXPECT_EQ(early.receiveText(), state.dump());

  WebSocketTestClient late;
  ASSERT_TRUE(late.connect(port));
  auto welcome = late.receiveText();
  ASSERT_TRUE(welcome);
  Json expected = state;
  expected["transportControl"] = false;
  expected["volumeControl"] = true;
  EXPECT_EQ(*welcome, expected.dump());
  EXPECT_EQ(keysOf(Json::parse(*welcome)).back(), "volumeControl");
  EXPECT_FALSE(state.contains("transportControl")) << "the poll's own message is left alone";

  poll(sampleState("Next"));
  EXPECT_EQ(Json::parse(*late.receiveText())["artist"], "Next");
}

TEST_F(EventsWebSocketTest, KeysAreHandledInFixedOrderUnderTheirGates) {
  struct Case {
    const char* message;
    Json transport, volume;  // settings values; null leaves the key out
    std::vector<std::string> calls;
  };
  // Calls follow the order cmd, shuffle, repeat, volume, player, whatever the order in the
  // message. The transport switch holds back cmd, the volume switch holds back volume, and player
  // passes with both off. The setting "FALSE" counts as false in any case of letters, while
  // "maybe" counts as true. In messages, the text "57" becomes 57, "loud" becomes 0, "yes" is
  // false for shuffle, and a null player gives an empty name.
  const Case cases[] = {
      {R"({"player":"mpd","volume":40,"repeat":false,"shuffle":true,"cmd":"next"})", nullptr, nullptr,
       {"next", "shuffle:true", "repeat:false", "setVolume:40", "selectPlayer:mpd"}},
      {R"({"cmd":"play","volume":40})", true, true, {"play", "setVolume:40"}},
      {R"({"cmd":"next","volume":30})", false, true, {"setVolume:30"}},
      {R"({"cmd":"next","shuffle":true,"repeat":true,"volume":30})", true, false,
       {"next", "shuffle:true", "repeat:true"}},
      {R"({"player":"spotify","cmd":"play","volume":5})", false, false, {"selectPlayer:spotify"}},
      {R"({"cmd":"previous"})", "maybe", nullptr, {"previous"}},
      {R"({"cmd":"pause"})", "FALSE", nullptr, {}},
      {R"({"volume":"57"})", nullptr, nullptr, {"setVolume:57"}},
      {R"({"volume":"loud"})", nullptr, nullptr, {"setVolume:0"}},
      {R"({"shuffle":"yes"})", nullptr, nullptr, {"shuffle:false"}},
      {R"({"repeat":"TRUE"})", nullptr, nullptr, {"repeat:true"}},
      {R"({"cmd":"PLAY"})", nullptr, nullptr, {}},
      {R"({"cmd":"stop","other":1})", nullptr, nullptr, {}},
      {R"({"player":null})", nullptr, nullptr, {"selectPlayer:"}},
      {R"({"player":"remote-127.0.0.2"})", nullptr, nullptr, {"selectPlayer:remote-127.0.0.2"}},
  };
  for (const auto& c : cases) {
    app.clearCalls();
    // Removing both keys first keeps a value from the previous row out of this one, and lets null
    // test the built-in default.
    app.settings().remove("remoteTransportControl");
    app.settings().remove("remoteVolumeControl");
    if (!c.transport.is_null()) app.settings().put("remoteTransportControl", c.transport);
    if (!c.volume.is_null()) app.settings().put("remoteVolumeControl", c.volume);
    // Calling the handler directly skips the socket, so the calls can be compared at once.
    server.handleWebSocketEvent(Json::parse(c.message));
    EXPECT_EQ(app.calls(), c.calls) << c.message;
  }
}

TEST_F(EventsWebSocketTest, BadFramesAndFailingCommandsAreDroppedAndTheConnectionStays) {
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.receiveText());
  // Throws only for next, whose message also asks for volume 20. The expected list holds play
  // alone, so the rest of a message is dropped once one of its commands fails.
  app.beforeCall = [](const std::string& call) {
    if (call == "next") throw std::runtime_error("player unreachable");
  };
  for (const char* frame : {"[1,2]", "hello", "42", "{\"cmd\":", "\"text\"", R"({"cmd":"next","volume":20})"})
    ASSERT_TRUE(client.sendText(frame));
  ASSERT_TRUE(client.sendText(R"({"cmd":"play"})"));
  ASSERT_TRUE(waitFor([&] { return app.calls() == std::vector<std::string>{"play"}; }));
  // nullopt means that no close was seen in the time allowed, so the connection is still open.
  EXPECT_EQ(client.waitClosed(100), std::nullopt);
  EXPECT_EQ(server.sessionCount(), 1);
}

TEST_F(EventsWebSocketTest, CommandsArriveFromTheSocketInOrder) {
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.sendText(R"({"cmd":"pause"})"));
  ASSERT_TRUE(client.sendText(R"({"volume":"33"})"));
  ASSERT_TRUE(client.sendText(R"({"cmd":"next"})"));
  EXPECT_TRUE(waitFor([&] { return app.calls() == std::vector<std::string>{"pause", "setVolume:33", "next"}; }));
}

TEST_F(EventsWebSocketTest, AFlagMessageReachesEveryClientAlone) {
  std::vector<std::unique_ptr<WebSocketTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WebSocketTestClient>());
    ASSERT_TRUE(clients.back()->connect(port));
    // Takes the welcome out of the way; otherwise the first receiveText() after the broadcasts
    // would return it in place of the flag message.
    ASSERT_TRUE(clients.back()->receiveText());
  }
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 3; }));
  server.broadcastJSONObject(WebServer::volumeControlMessage(false));
  server.broadcastJSONObject(WebServer::transportControlMessage(true));
  for (auto& c : clients) {
    EXPECT_EQ(c->receiveText(), R"({"volumeControl":false})");
    EXPECT_EQ(c->receiveText(), R"({"transportControl":true})");
  }
}

TEST_F(EventsWebSocketTest, SessionsFollowClientsAndStoppingTheServerEndsThemAll) {
  WebSocketTestClient a, b;
  ASSERT_TRUE(a.connect(port));
  ASSERT_TRUE(b.connect(port));
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 2; }));
  a.close();
  ASSERT_TRUE(waitFor([&] { return server.sessionCount() == 1; }));
  server.setState(false);
  // Read without waiting: the sessions must be gone by the time setState() returns.
  EXPECT_EQ(server.sessionCount(), 0);
  // 1006 is the code a client reports when the connection ended without a close frame.
  EXPECT_EQ(b.waitClosed(), 1006);
  server.broadcastJSONObject(sampleState());  // nobody left: nothing happens
  server.setState(true);
  ASSERT_TRUE(b.connect(port));
  EXPECT_TRUE(b.receiveText());
}

TEST_F(EventsWebSocketTest, ClientsMayComeAndGoWhileTheStateIsBroadcast) {
  // Written by the test and read by the poller thread, hence atomic.
  std::atomic<bool> stop{false};
  // Broadcasts without a pause, so that connecting, welcoming and leaving keep overlapping with a
  // broadcast.
  std::thread poller([&] {
    while (!stop) poll(sampleState());
  });
  for (int i = 0; i < 100; ++i) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(port));
    auto first = client.receiveText();
    ASSERT_TRUE(first);
    EXPECT_TRUE(Json::parse(*first).contains("transportControl")) << "the welcome comes first";
    // Odd rounds close the connection explicitly; even rounds leave it to the client's destructor,
    // so both ways of going are covered.
    if (i % 2) client.close();
  }
  stop = true;
  poller.join();
  // The server notices departures with some delay, so the count is awaited, not read once.
  EXPECT_TRUE(waitFor([&] { return server.sessionCount() == 0; }));
}

}  // namespace
}  // namespace brelvox::test
