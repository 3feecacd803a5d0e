// The relay client against the real relay server, which runs in a child process.
#include <gtest/gtest.h>

#include "support/Wait.h"
#include "zephlink/TestSessions.h"
#include "support/RelayProcess.h"
#include "zephlink/client/ZephlinkClient.h"
#include "zephlink/server/RelayPeer.h"

namespace zephlink::test {
namespace {

using brelvox::test::waitFor;

// Runs the client against a live relay in a child process, with a RelayPeer playing the browser
// page on the same channel. The fixture starts the relay and waits until the client has joined, so
// each test begins with a working link. One test follows messages in both directions and the
// page's coming and going; the other ends the relay process and starts a new one on the same port
// while the client lives on.
constexpr const char* kChannel = "brelvox-00-1A-2B-3C-4D-5E";

class ClientAndRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(relay->started());
    ZephlinkRemoteSession::init();
    channel = freshChannel(kChannel);
    // Added before the client connects, so the client's own join is recorded too and the page's
    // join is the second.
    channel->addChannelListener(members);
    ZephlinkClient::Options options;
    options.connectDelayMs = 20;
    options.firstCheckMs = 100;
    options.checkIntervalMs = 150;
    // Has to stay well above the check interval: at 150 ms apart, four checks fit into 700 ms, so
    // one late ping does not end the link.
    options.idleTimeoutMs = 700;
    options.connectTimeoutMs = 3000;
    client = ZephlinkClient::create(channel, relay->url(), options);
    client->setAutoReconnect(true);
    client->setCollector(true);
    client->setProperty("description", Json("Brelvox"));
    client->setProperty("host", Json("apphost"));
    client->connect();
    ASSERT_TRUE(waitFor([&] { return channel->hasMember(client.get()); }));
  }
  void TearDown() override {
    // Client, then channels, then relay: stopping the relay first would look like an outage to a
    // client that reconnects by itself.
    ZephlinkClient::runShutdownHooks();
    ZephlinkChannel::shutdownHook();
    relay->stop();
  }

  // Held by pointer so that a test can put a new process in its place.
  std::unique_ptr<RelayProcess> relay = std::make_unique<RelayProcess>();
  ZephlinkChannelPtr channel;
  std::shared_ptr<RecordingChannelListener> members = std::make_shared<RecordingChannelListener>();
  std::shared_ptr<ZephlinkClient> client;
};

TEST_F(ClientAndRelay, AClientAndABrowserMemberExchangeMessagesOnOneChannel) {
  RelayPeer page;
  ASSERT_TRUE(page.connect(relay->port()));
  ASSERT_TRUE(page.handshake(kChannel, Json{{"page", true}}));
  // The page learns of the program's client with its properties.
  auto listed = page.next([&](const ZephlinkMessage& m) {
    return m.isType("ConnectionStatus") && m.getSourceId() == client->getConnectionId();
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed->findMeta("properties"))["description"], "Brelvox");
  EXPECT_EQ((*listed->findMeta("properties"))["host"], "apphost");

  // The program's side sees the page join as a remote session of its channel.
  ASSERT_TRUE(waitFor([&] { return channel->hasMember(page.id()); }));
  auto remote = ZephlinkRemoteSession::findRemoteSession(page.id());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(members->joined.waitForCount(2));  // the client itself, then the page
  auto listener = std::make_shared<RecordingMessageListener>();
  remote->addMessageListener(listener);
  // The property was given in the page's handshake and has travelled through the relay into the
  // remote session.
  EXPECT_EQ((*remote->getProperties())["page"], true);

  ZephlinkMessage command;
  command["cmd"] = "next";
  // The page sends neither source nor channel, so the source id the listener sees below was filled
  // in by the relay.
  page.send(command);
  ASSERT_TRUE(listener->messages.waitForCount(1));
  EXPECT_EQ(listener->messages.items()[0].getSourceId(), page.id());
  EXPECT_EQ(listener->messages.items()[0].json()["cmd"], "next");

  ZephlinkMessage state;
  state["artist"] = "Someone";
  client->send(state);
  auto received = page.next([](const ZephlinkMessage& m) { return m.contains("artist"); });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->getSourceId(), client->getConnectionId());

  ZephlinkMessage welcome;
  welcome["transportControl"] = true;
  remote->send(welcome);
  auto greeted = page.next([](const ZephlinkMessage& m) { return m.contains("transportControl"); });
  ASSERT_TRUE(greeted);
  EXPECT_EQ(greeted->getTargetId(), page.id());
  // The page's own command never came back to it.
  EXPECT_FALSE(page.receives([](const ZephlinkMessage& m) { return m.contains("cmd"); }));

  page.close();
  ASSERT_TRUE(members->left.waitForCount(1));
  // The departed session is compared by id, with remote still held here after it has left the
  // channel.
  EXPECT_EQ(members->left.items()[0]->getConnectionId(), remote->getConnectionId());
  EXPECT_FALSE(channel->hasMember(remote.get()));
}

TEST_F(ClientAndRelay, KeepAliveHoldsAQuietLinkAndReconnectsWithTheSameIdAfterTheRelayComesBack) {
  auto id = client->getConnectionId();
  ASSERT_TRUE(id);
  // Pings both ways keep the link inside its 700 ms idle time-out for far longer.
  EXPECT_FALSE(waitFor([&] { return !client->isConnected(); }, 2000));

  // An orderly stop first, then a kill; the second pass works on the relay that the first one
  // started.
  for (bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "relay killed" : "relay stopped");
    // Read before the relay is replaced: the new process must listen where the client keeps
    // trying.
    int port = relay->port();
    if (abrupt)
      relay->kill();
    else
      relay->stop();
    ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
    EXPECT_TRUE(channel->hasMember(client.get()));  // it stays a member meanwhile
    // The new process is constructed before the assignment destroys the old object, so the port
    // has to be free already, which the stop or kill above sees to.
    relay = std::make_unique<RelayProcess>(port);
    ASSERT_TRUE(relay->started());
    // The new process knows nothing of earlier connections; the same id can return because the
    // client offers it in its handshake.
    ASSERT_TRUE(waitFor([&] { return client->isConnected() && client->getConnectionId() == id; }, 5000));

    RelayPeer page;
    ASSERT_TRUE(page.connect(relay->port()));
    ASSERT_TRUE(page.handshake(kChannel));
    // A newcomer is told of the client, so the new relay lists it as a member again and has not
    // merely accepted its socket.
    EXPECT_TRUE(page.next([&](const ZephlinkMessage& m) {
      return m.isType("ConnectionStatus") && m.getSourceId() == id && m.optMetaField("connected");
    }));
  }
}

}  // namespace
}  // namespace zephlink::test
