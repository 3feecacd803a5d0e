/*
 * Follows Ombrix button and slider events from the device to the player. The first fixture hands
 * property changes directly to the app, and a plain test feeds raw frames to deliverFrame. The
 * last fixture runs a websocket server as the device, so that connecting, the greeting, button
 * frames and the replacement of a link pass over a real socket.
 */
#include <QAction>

#include <gmock/gmock.h>

#include "app/links/OmbrixConnection.h"
#include "app/BrelvoxFixture.h"
#include "platform/http/HttpServer.h"
#include "platform/http/WebSocketServerSession.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

class OmbrixEventsTest : public BrelvoxFixture {
 protected:
  // Skips the network and enters where a decoded frame would arrive. It settles before returning,
  // so callers can check the player's counts at once.
  void press(const char* button, int value = 1) {
    app->propertyChange({button, std::nullopt, Json(value)});
    settle();
  }
};

// With the first press at time t, the one at t+1000 is ignored and the one at t+1001 counts. The
// ignored press does not restart the interval, or the third, only 1 ms later, would be dropped
// too.
TEST_F(OmbrixEventsTest, BlackButtonSkipsAtMostOncePer1001Ms) {
  press("blackButton");
  clockMillis += 1000;
  press("blackButton");
  EXPECT_EQ(player->count("next"), 1);
  clockMillis += 1;
  press("blackButton");
  EXPECT_EQ(player->count("next"), 2);
  press("blackButton", 0);  // a release
  EXPECT_EQ(player->count("next"), 2);
}

TEST_F(OmbrixEventsTest, WhiteButtonTogglesPlayAndPause) {
  poll();
  press("whiteButton");
  EXPECT_EQ(player->count("play"), 1);
  // The toggle goes by the last polled state. Without this poll the app would not know yet that
  // playback has started, and the second press could not become a pause.
  poll();  // the player now plays
  press("whiteButton");
  EXPECT_EQ(player->count("pause"), 1);
}

TEST_F(OmbrixEventsTest, SliderMapsControllerValuesToVolume) {
  poll();
  // Controller values run from 0 to 127 and are scaled to percent: 64 * 100 / 127 is 50.4, which
  // gives 50.
  const std::pair<int, int> cases[] = {{127, 100}, {0, 0}, {64, 50}};
  for (auto [value, volume] : cases) {
    testing::internal::CaptureStderr();
    press("slider1", value);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Slider 1 volume request = " + std::to_string(volume)));
    drainEvents();
    EXPECT_EQ(app->volumeSliderValue(), volume);
  }
  // Values just outside 0 to 127 are ignored rather than clamped. The slider keeps the 50 left by
  // the last case, where clamping would give 100 and then 0.
  press("slider1", 128);
  press("slider1", -1);
  drainEvents();
  EXPECT_EQ(app->volumeSliderValue(), 50);
}

TEST_F(OmbrixEventsTest, TransportGateStopsTheButtonsButNotTheSlider) {
  // The setting covers play and skip only. The slider still moves the volume to 100 with the same
  // setting off.
  settings->put("remoteTransportControl", false);
  poll();
  press("whiteButton");
  press("blackButton");
  press("slider1", 127);
  drainEvents();
  EXPECT_EQ(player->count("play") + player->count("next"), 0);
  EXPECT_EQ(app->volumeSliderValue(), 100);
}

TEST(OmbrixFrames, OnlyIntegerEventsOfTheThreeNamesBecomePropertyChanges) {
  PropertyChangeSupport changes;
  std::vector<std::string> seen;
  changes.addPropertyChangeListener(makePropertyChangeListener(
      [&](const PropertyChangeEvent& e) { seen.push_back(e.propertyName + "=" + e.newValue->dump()); }));
  // A repeated frame gives a second event, so two equal presses in a row both count. The unknown
  // key "other" is dropped without losing slider1 beside it. A string value, text that is not JSON
  // and an array give no event and must not throw.
  for (const char* frame : {R"({"whiteButton":1})", R"({"whiteButton":1})", R"({"slider1":64,"other":3})",
                            R"({"blackButton":"1"})", "not json", "[1]"})
    OmbrixConnection::deliverFrame(frame, changes);
  EXPECT_EQ(seen, (std::vector<std::string>{"whiteButton=1", "whiteButton=1", "slider1=64"}));
}

// A stand-in Ombrix device: a websocket on a loopback port that records what it hears.
class FakeOmbrixDevice {
 public:
  FakeOmbrixDevice() {
    WebSocketHandlers handlers;
    handlers.onConnect = [this](const WebSocketSessionPtr& s) {
      // The server calls the handlers while the test goes on running, so both lists are touched
      // only under the mutex here.
      std::lock_guard lock(mutex);
      sessions.push_back(s);
    };
    handlers.onText = [this](const WebSocketSessionPtr&, const std::string& text) {
      std::lock_guard lock(mutex);
      heard.push_back(text);
    };
    server.mountWebSocket("/", handlers);
    server.start();
  }
  // Members are destroyed in reverse order, so the mutex and the lists go before the server.
  // Stopping it first keeps a late handler from using them after their end.
  ~FakeOmbrixDevice() { server.stop(); }
  // The port is asked from the running server, so the address is only useful after start(), which
  // the constructor has already called.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  int connections() {
    std::lock_guard lock(mutex);
    return static_cast<int>(sessions.size());
  }
  void sendToAll(const std::string& text) {
    std::lock_guard lock(mutex);
    for (auto& s : sessions) s->send(text);
  }

  HttpServer server;
  std::mutex mutex;
  std::vector<WebSocketSessionPtr> sessions;
  std::vector<std::string> heard;
};

class OmbrixLinkTest : public BrelvoxFixture {
 protected:
  void adjust(BrelvoxOptions& options) override {
    options.ombrixAccessPointUrl = device.url();
    // Replaces the machine's real address, so the access point case does not depend on the network
    // the test runs on.
    options.localIP = [] { return std::string("10.10.10.23"); };
    options.ombrixTimings.startDelayMs = 10;
  }
  FakeOmbrixDevice device;
};

TEST_F(OmbrixLinkTest, EnablingOnTheAccessPointLinksTheHotspotDeviceAndItsButtonsWork) {
  testing::internal::CaptureStderr();
  app->findAction("ombrix")->trigger();
  ASSERT_TRUE(waitFor([&] { return app->ombrixConnection() && app->ombrixConnection()->connected(); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Ombrix State ON"));
  EXPECT_THAT(err, HasSubstr("Enabled ombrix"));
  EXPECT_THAT(err, HasSubstr("Found AP IP"));
  EXPECT_EQ(app->ombrixConnection()->deviceName(), "OmbrixHotspot");
  EXPECT_EQ(app->ombrixConnection()->deviceUrl(), device.url());
  // The link counts as connected before its first message has arrived at the device, so the
  // greeting needs a wait of its own.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(device.mutex);
    return !device.heard.empty();
  }));
  EXPECT_EQ(device.heard.front(), Json({{"deviceId", app->ombrixDeviceId()}}).dump());

  // Gives the app a player state first, so that the white button has something to toggle from and
  // becomes a play.
  poll();
  device.sendToAll(R"({"whiteButton":1})");
  ASSERT_TRUE(waitFor([&] { return player->count("play") == 1; }));
  EXPECT_EQ(device.connections(), 1) << "the start-up connect and the keep-alive loop make one connection";
}

TEST_F(OmbrixLinkTest, AReplacedLinkStopsAndClosesItsConnection) {
  app->findAction("ombrix")->trigger();
  ASSERT_TRUE(waitFor([&] { return app->ombrixConnection() && app->ombrixConnection()->connected(); }));
  // A weak pointer does not keep the old connection alive. Once it expires, every owner has let
  // go, which a shared pointer held here would prevent.
  std::weak_ptr<OmbrixConnection> first = app->ombrixConnection();
  app->linkOmbrixDevice(device.url(), "second");
  ASSERT_TRUE(waitFor([&] { return first.expired(); }));
  // The device side must agree: one open socket means the old one was closed and not just
  // forgotten, although both links used the same address.
  ASSERT_TRUE(waitFor([&] { return device.server.openWebSockets() == 1; }));
}

}  // namespace
}  // namespace brelvox::test
