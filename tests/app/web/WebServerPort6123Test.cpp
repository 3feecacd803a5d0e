// Runs only under its own CTest entry, which holds the port6123 resource lock.
#include <cstdlib>

#include "WebServerFixture.h"

namespace brelvox::test {
namespace {

TEST(WebServerPort6123, SwitchingOffAndOnRestartsTheServerOnPort6123) {
  // Without the variable the test is skipped before it touches the fixed port, which another
  // process may hold.
  if (!std::getenv("BRELVOX_PORT6123_TESTS")) GTEST_SKIP() << "run by the port6123 test entry";
  FakeApplication app;
  // No port is given here, unlike in the fixture, so the default 6123 applies.
  WebServer server(app);
  server.setLastState(std::make_shared<const Json>(sampleState()));
  server.setState(true);
  ASSERT_TRUE(server.isRunning());
  EXPECT_EQ(server.port(), 6123);
  EXPECT_EQ(WebServer::instance(), &server);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Json::parse(rawGet(6123, "/api/").body)["artist"], "Artist");
    EXPECT_EQ(rawGet(6123, "/").status, 200);
    // This client is still connected when the server is switched off, so stopping and restarting
    // must cope with an open session.
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(6123));
    EXPECT_TRUE(client.receiveText());
    server.setState(false);
    // Status 0 stands for no HTTP answer at all.
    EXPECT_EQ(rawGet(6123, "/api/").status, 0);
    server.setState(true);
  }
}

}  // namespace
}  // namespace brelvox::test
