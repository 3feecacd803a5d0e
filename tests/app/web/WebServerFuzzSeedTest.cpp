// The web server fuzz target sends a whole connection in one go, the upgrade request and the frames
// behind it at once; its command seed must reach the application, or the fuzzer never gets past the
// handshake.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/web/WebServerFixture.h"

namespace brelvox::test {
namespace {

class WebServerFuzzSeedTest : public WebServerFixture {};

TEST_F(WebServerFuzzSeedTest, TheWebSocketCommandSeedIsCarriedOut) {
  std::ifstream file(BRELVOX_SOURCE_DIR "/fuzz/corpus/web_server/websocket-command", std::ios::binary);
  const std::string seed{std::istreambuf_iterator<char>(file), {}};
  ASSERT_NE(seed.find("\r\n\r\n"), std::string::npos);
  ASSERT_GT(seed.size(), seed.find("\r\n\r\n") + 4) << "the seed carries a frame behind its upgrade request";
  int fd = connectLoopback(port, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, seed.data(), seed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(seed.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(waitFor([&] { return !app.calls().empty(); })) << "the command never reached the application";
  ::close(fd);
}

}  // namespace
}  // namespace brelvox::test
