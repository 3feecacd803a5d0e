/*
 * Checks how services found by mDNS turn into player menu entries or an Ombrix link. Most cases
 * hand made-up events straight to serviceResolved and serviceRemoved and then read the menu
 * through entryLabels. The daemon fixture at the end turns mDNS on in the options and lets real
 * Avahi tools publish and browse instead.
 */
#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <gmock/gmock.h>

#include "app/links/OmbrixConnection.h"
#include "app/BrelvoxFixture.h"
#include "platform/mdns/Mdns.h"
#include "support/AvahiDaemon.h"

namespace brelvox::test {
namespace {

using ::testing::HasSubstr;

// The default port is the one the peer cases use. The device test passes 81 or 80, because there
// the port decides whether a link is made.
MdnsServiceEvent service(const std::string& name, const std::string& address, int port = 6123) {
  MdnsServiceEvent e;
  e.name = name;
  e.type = "_ws._tcp.local.";
  e.port = port;
  e.ipv4Addresses = {address};
  return e;
}

class MulticastDnsTest : public BrelvoxFixture {
 protected:
  std::vector<std::string> entryLabels() {
    std::vector<std::string> labels;
    for (QAction* a : app->remoteBrelvoxMenuItems()) labels.push_back(a->text().toStdString());
    return labels;
  }
};

TEST_F(MulticastDnsTest, PeersBecomeOneEntryPerAddressAndGoAwayWithTheirService) {
  testing::internal::CaptureStderr();
  app->serviceResolved(service("Brelvox studio", "127.0.0.2"));
  app->serviceResolved(service("Brelvox studio-renamed", "127.0.0.2"));
  // The app's own announcement, recognisable by its host name, must not offer the program to
  // itself as a player.
  app->serviceResolved(service("Brelvox " + app->hostname(), "127.0.0.1"));
  // The prefix is matched with its case here, so this name is no peer. It falls through to the
  // device check, which turns it down with the log line tested below.
  app->serviceResolved(service("brelvox lower", "127.0.0.3"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Found another Brelvox: studio/127.0.0.2"));
  EXPECT_THAT(err, HasSubstr("not a ombrix: brelvox lower"));
  EXPECT_EQ(entryLabels(), std::vector<std::string>{"studio-renamed (127.0.0.2)"});
  QAction* entry = app->remoteBrelvoxMenuItems().front();
  EXPECT_EQ(entry->data().toString(), "player-remote-127.0.0.2");
  EXPECT_TRUE(entry->actionGroup());

  // Neither the case nor the old name fits the label "studio-renamed", yet the entry goes, because
  // removal finds it by address. Afterwards the saved pointer is only compared, not dereferenced,
  // as the action may be deleted.
  app->serviceRemoved(service("BRELVOX studio", "127.0.0.2"));
  EXPECT_TRUE(app->remoteBrelvoxMenuItems().empty());
  EXPECT_FALSE(app->playerMenuWidget()->actions().contains(entry));
}

TEST_F(MulticastDnsTest, AnEntryBelongsToItsWholeAddressOnly) {
  app->createRemoteBrelvoxEntry("far", "127.0.0.12");
  EXPECT_FALSE(app->getRemoteBrelvoxEntry("127.0.0.2"));
  app->serviceRemoved(service("Brelvox near", "127.0.0.2"));
  EXPECT_EQ(entryLabels(), std::vector<std::string>{"far (127.0.0.12)"});
}

TEST_F(MulticastDnsTest, SelectingAPeerByNameMakesItsEntryNamedByItsAddress) {
  // No service was resolved for this address, so there is no name to show and the label is the
  // bare address without brackets.
  app->selectPlayer("remote-127.0.0.2");
  settle();
  EXPECT_EQ(entryLabels(), std::vector<std::string>{"127.0.0.2"});
  EXPECT_TRUE(app->remoteBrelvoxMenuItems().front()->isChecked());
}

TEST_F(MulticastDnsTest, AnOmbrixDeviceOnPort81GetsALink) {
  testing::internal::CaptureStdout();
  app->serviceResolved(service("Kitchen Box", "127.0.0.4", 81));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Service resolved: ws://127.0.0.4:81"));
  ASSERT_TRUE(app->ombrixConnection());
  EXPECT_EQ(app->ombrixConnection()->deviceUrl(), "ws://127.0.0.4:81");
  EXPECT_EQ(app->ombrixConnection()->deviceName(), "Kitchen Box");
  auto first = app->ombrixConnection();
  testing::internal::CaptureStderr();
  // The same name and address on port 80 is refused, and the refusal must leave the link made for
  // port 81 in place: the pointer stays the same.
  app->serviceResolved(service("Kitchen Box", "127.0.0.4", 80));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("not a ombrix: Kitchen Box"));
  EXPECT_EQ(app->ombrixConnection(), first);
}

// With a real avahi-daemon on a loopback network of the test's own.
class MulticastDnsDaemonTest : public MulticastDnsTest {
 protected:
  void adjust(BrelvoxOptions& options) override { options.startMdns = true; }
  // Built with the test object, so it exists before gtest calls SetUp.
  AvahiDaemon daemon;
};

TEST_F(MulticastDnsDaemonTest, AnnouncesItselfAndFindsAPeerInstance) {
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  AvahiDaemon peer(&daemon);
  ASSERT_TRUE(peer.ok()) << peer.error();
  peer.startTool({"avahi-publish", "-a", "-R", "studio.local", "127.0.0.2"});
  peer.startTool({"avahi-publish", "-s", "-H", "studio.local", "Brelvox studio", "_ws._tcp", "6123", "path=/events/"});
  ASSERT_TRUE(waitFor([&] { return !app->remoteBrelvoxMenuItems().empty(); }, 15000)) << daemon.log();
  EXPECT_EQ(entryLabels(), std::vector<std::string>{"studio (127.0.0.2)"});

  // The t flag makes avahi-browse end after listing what it knows; without it the tool would go on
  // watching and not return.
  auto seen = peer.runTool({"avahi-browse", "-rpt", "_ws._tcp"});
  ASSERT_TRUE(seen);
  EXPECT_THAT(*seen, HasSubstr("Brelvox\\032testhost;_ws._tcp"));  // avahi-browse -p escapes the blank
  EXPECT_THAT(*seen, HasSubstr("path=/events/"));

  testing::internal::CaptureStderr();
  app->shutDownMDNS();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Please Wait for mDNS to unregister...."));
}

}  // namespace
}  // namespace brelvox::test
