// The relay link against the real relay server (in a child process) with a browser-like member.
#include <QAction>
#include <QLabel>

#include <gmock/gmock.h>

#include "app/links/ZephlinkInterface.h"
#include "app/BrelvoxFixture.h"
#include "support/RelayProcess.h"
#include "zephlink/server/RelayPeer.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;
using zephlink::ZephlinkMessage;
using zephlink::test::RelayPeer;
using zephlink::test::RelayProcess;

class RelayLinkTest : public BrelvoxFixture {
 protected:
  void adjust(BrelvoxOptions& options) override {
    ASSERT_TRUE(relay.started());
    options.relayUrl = relay.url();
    options.relayConnectDelayMs = 10;
  }
  void TearDown() override {
    app->shutdown();
    BrelvoxFixture::TearDown();
  }
  std::string channelName() { return "brelvox-" + ZephlinkInterface::localMAC(); }

  // Switches the link on and waits until the program's client is in its channel.
  void linkUp() {
    app->findAction("zephlink")->trigger();
    ASSERT_TRUE(app->zephlinkInterface());
    auto link = app->zephlinkInterface();
    ASSERT_TRUE(waitFor([&] { return link->channel()->hasMember(link->client().get()); }, 10000));
  }

  RelayProcess relay{0, ZEPHLINK_TESTS_EXECUTABLE};
};

TEST_F(RelayLinkTest, AMemberIsGreetedSeesTheStateAndItsCommandsPassTheHub) {
  linkUp();
  EXPECT_TRUE(app->findAction("openvantrel")->isEnabled());
  RelayPeer page;
  ASSERT_TRUE(page.connect(relay.port()));
  ASSERT_TRUE(page.handshake(channelName()));
  // Before the first poll the greeting holds only the two control flags and the routing metadata.
  auto welcome = page.next([](const ZephlinkMessage& m) { return m.json().contains("transportControl"); });
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->json()["volumeControl"], true);
  EXPECT_FALSE(welcome->json().contains("artist"));

  ASSERT_TRUE(waitFor([&] { return app->zephlinkInterface()->getConnectionCount() == 1; }));
  player->update({{"artist", "Nina"}});
  poll();
  EXPECT_THAT(app->statusLabelWidget()->text().toStdString(), HasSubstr("+1 vantrel"));
  auto state = page.next([](const ZephlinkMessage& m) { return m.json().contains("artist"); });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->json()["timeProgress"], "01:05 / 03:30");

  ZephlinkMessage next;
  next["cmd"] = "next";
  page.send(next);
  ASSERT_TRUE(waitFor([&] { return player->count("next") == 1; }));

  settings->put("remoteTransportControl", false);
  ZephlinkMessage both;
  both["cmd"] = "next";
  both["player"] = "itunes";  // on Linux: stored and its item selected, the current player stays
  page.send(both);
  ASSERT_TRUE(waitFor([&] { return settings->getString("player") == "itunes"; }));
  EXPECT_EQ(player->count("next"), 1) << "transport is gated, player is not";
}

TEST_F(RelayLinkTest, SwitchingTheLinkOffAndOnJoinsTheSameChannelAgain) {
  linkUp();
  auto first = app->zephlinkInterface();
  const std::string channel = first->channel()->getName();
  EXPECT_EQ(channel, channelName());
  app->findAction("zephlink")->trigger();
  EXPECT_FALSE(app->zephlinkInterface());
  EXPECT_FALSE(app->findAction("openvantrel")->isEnabled());
  linkUp();
  EXPECT_NE(app->zephlinkInterface(), first);
  EXPECT_EQ(app->zephlinkInterface()->channel()->getName(), channel);
  EXPECT_EQ(app->zephlinkInterface()->getConnectionCount(), 0);
}

}  // namespace
}  // namespace brelvox::test
