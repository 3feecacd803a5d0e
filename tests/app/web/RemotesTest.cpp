// The window's remote-control options and status line against the real web server on a free port.
#include <QAction>
#include <QLabel>

#include <gmock/gmock.h>

#include "app/web/WebServer.h"
#include "app/BrelvoxFixture.h"
#include "support/WebTestClient.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

class RemotesTest : public BrelvoxFixture {
 protected:
  // The server setting is handed to start, so each test body can connect straight away through
  // port().
  void SetUp() override { start({{"webServer", true}}); }
  int port() { return app->webServer()->port(); }
};

TEST_F(RemotesTest, ConnectedClientGetsEveryStateAndShowsInTheStatusLine) {
  ASSERT_TRUE(app->findAction("openweb")->isEnabled());
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port()));
  ASSERT_TRUE(client.receiveText());  // the welcome message
  // The count is waited for rather than read once, so the status line checks below do not depend
  // on how soon the server registers the session.
  ASSERT_TRUE(waitFor([&] { return app->webServer()->sessionCount() == 1; }));
  player->update({{"artist", "Nina"}});
  poll();
  auto state = client.receiveText();
  ASSERT_TRUE(state);
  EXPECT_THAT(*state, HasSubstr("\"artist\":\"Nina\""));
  EXPECT_THAT(*state, HasSubstr("\"timeProgress\":\"01:05 / 03:30\""));
  EXPECT_EQ(app->statusLabelWidget()->text().toStdString(), " +1 WebSocket");
  EXPECT_THAT(app->statusLabelWidget()->styleSheet().toStdString(), HasSubstr("rgb(0,255,0)"));
}

TEST_F(RemotesTest, SwitchingRemoteControlOptionsSendsTheFlagToEveryClient) {
  WebSocketTestClient first, second;
  ASSERT_TRUE(first.connect(port()));
  ASSERT_TRUE(second.connect(port()));
  // Both welcome messages have to be taken off first; otherwise the reads after the trigger would
  // return them in place of the flag.
  ASSERT_TRUE(first.receiveText());
  ASSERT_TRUE(second.receiveText());
  app->findAction("rvolume")->trigger();
  EXPECT_EQ(first.receiveText(), std::optional<std::string>(R"({"volumeControl":false})"));
  EXPECT_EQ(second.receiveText(), std::optional<std::string>(R"({"volumeControl":false})"));
  // The fallback is true, so a setting that was never written would fail here; only a stored false
  // passes.
  EXPECT_FALSE(settings->getBool("remoteVolumeControl", true));
  app->findAction("rtransport")->trigger();
  EXPECT_EQ(first.receiveText(), std::optional<std::string>(R"({"transportControl":false})"));
}

// Starts from the running server that SetUp asked for, so one trigger is a switch off, checked in
// the setting, the menu and the server itself.
TEST_F(RemotesTest, SwitchingTheServerOffClosesItAndGreysTheMenuItem) {
  app->findAction("webserver")->trigger();
  EXPECT_FALSE(settings->getBool("webServer", true));
  EXPECT_FALSE(app->findAction("openweb")->isEnabled());
  EXPECT_FALSE(app->webServer()->isRunning());
}

}  // namespace
}  // namespace brelvox::test
