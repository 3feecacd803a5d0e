// The program's relay link over verified TLS to the test relay.
#include <csignal>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "program/TlsRelayFront.h"
#include "support/RelayProcess.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/server/RelayPeer.h"

namespace brelvox::test {
namespace {

using zephlink::ZephlinkMessage;
using zephlink::test::RelayPeer;
using zephlink::test::RelayProcess;

// The relay channel the program joined ("brelvox-" + its MAC text), read from the relay's API.
std::string programChannel(int relayPort) {
  auto reply = rawGet(relayPort, "/api/channels/");
  auto channels = json::parse(reply.body);
  if (!channels || !channels->contains("channels")) return {};
  for (auto it = (*channels)["channels"].begin(); it != (*channels)["channels"].end(); ++it)
    if (it.key().rfind("brelvox-", 0) == 0 && it->value("memberCount", 0) > 0) return it.key();
  return {};
}

TEST(ProgramRelayLink, TheProgramJoinsTheRelayOverVerifiedTlsAndAnswersItsMembers) {
  if (!canMountPrivately()) GTEST_SKIP() << "needs root for a certificate folder of its own";
  QTemporaryDir home;
  TestAuthority authority{QDir(home.path())};
  ASSERT_TRUE(authority.made);
  const QString store = home.filePath("certs");
  ASSERT_TRUE(authority.makeStore(store));
  RelayProcess relay(0, ZEPHLINK_TESTS_EXECUTABLE);
  ASSERT_TRUE(relay.started());
  TlsFront front(authority, relay.port());
  ASSERT_GT(front.port(), 0);

  ProgramOnRelay program(home, store, front);
  ASSERT_TRUE(program.started());
  auto output = [&] { return program.output(); };

  std::string channel;
  ASSERT_TRUE(waitFor([&] { return !(channel = programChannel(relay.port())).empty(); }, 20000)) << output();

  // A member of that channel is welcomed by the program, which is the channel's collector.
  RelayPeer member;
  ASSERT_TRUE(member.connect(relay.port()));
  ASSERT_TRUE(member.handshake(channel, Json{{"description", "test remote"}}));
  auto program_ = member.next([](const ZephlinkMessage& m) {
    return m.isType("ConnectionStatus") && m.optMetaField("connected") && m.findMeta("properties") &&
           (*m.findMeta("properties")).value("description", "") == "Brelvox";
  });
  ASSERT_TRUE(program_) << output();
  auto welcome = member.next([&](const ZephlinkMessage& m) { return m.getSourceId() == program_->getSourceId() &&
                                                                    !m.isType("ConnectionStatus"); }, 10000);
  ASSERT_TRUE(welcome) << output();
  EXPECT_EQ(welcome->getTargetId(), member.id());
  auto status = json::parse(rawGet(relay.port(), "/api/channel/" + channel).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["collector"], *program_->getSourceId());

  ASSERT_TRUE(program.endWith(SIGTERM)) << output();
  EXPECT_EQ(program.exitCode(), 0) << output();
  member.close();
  relay.stop();
}

}  // namespace
}  // namespace brelvox::test
