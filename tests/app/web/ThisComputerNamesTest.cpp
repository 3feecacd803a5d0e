/*
 * Checks which Host values count as this computer, first on the function alone and then on real
 * WebSocket handshakes. The first test hands in a fixed set of names and addresses, so its outcome
 * does not depend on the machine. The second connects with various Origin and Host headers and
 * expects either a first message or a refusal.
 */
#include <gtest/gtest.h>

#include "WebServerFixture.h"
#include "app/web/ThisComputerNames.h"

namespace brelvox::test {
namespace {

TEST(ThisComputerNamesTest, HostNamesThisComputerOnlyByItsOwnNamesAndAddresses) {
  const LocalNames names{"Studio.home.lan", {"127.0.0.1", "192.168.1.20", "fe80::1a2b%eth0", "::1"}};
  struct Case {
    const char* host;
    bool named;
  };
  // Letter case, outer spaces, a closing dot and a numeric port make no difference. IPv6 addresses
  // are compared by value, so 0:0::1 equals ::1, and the "%eth0" of the local list is left out of
  // the comparison. Names must match as a whole: "studio" may stand alone or before ".local", but
  // not before another domain. A port that is no number, or a bracket left open or followed by
  // text, names nothing.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:6123", true},
      {"localhost.:6123", true},
      {"127.0.0.1:6123", true},
      {"127.3.4.5", true},  // all of 127/8 is this computer
      {"[::1]:6123", true},
      {"[0:0::1]", true},
      {"192.168.1.20:6123", true},
      {" 192.168.1.20 ", true},
      {"[fe80::1a2b]:6123", true},
      {"studio.home.lan:6123", true},
      {"studio.home.lan.local", true},
      {"studio", true},
      {"Studio.local:6123", true},
      {"evil.example:6123", false},
      {"evil.example", false},
      {"studio.evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"192.168.1.21:6123", false},
      {"[fe80::1a2c]", false},
      {"", false},
      {":6123", false},
      {"localhost:port", false},
      {"[::1", false},
      {"[::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostNamesThisComputer(c.host, names), c.named) << c.host;
  EXPECT_FALSE(hostNamesThisComputer("local", LocalNames{"", {}})) << "no host name names nothing";
}

using RebindingTest = WebServerFixture;

TEST_F(RebindingTest, APageHandshakeMustNameThisComputerInHost) {
  std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> headers;
    bool welcomed;
  };
  // Host matters only beside an Origin: the second and the last row send the same Host, and only
  // the one with an Origin is refused.
  const Case cases[] = {
      {{}, true},                                                        // programs send no Origin
      {{"Host: evil.example:" + p}, true},                               // another instance, by any name
      {{"Origin: http://127.0.0.1:" + p}, true},                         // a browser on this computer
      {{"Origin: http://localhost:" + p, "Host: localhost:" + p}, true},
      {{"Origin: http://evil.example:" + p, "Host: evil.example:" + p}, false},
  };
  for (const auto& c : cases) {
    WebSocketTestClient client;
    bool open = client.connect(port, "/events/", 5000, c.headers);
    std::string label = c.headers.empty() ? "(none)" : c.headers.back();
    if (c.welcomed) {
      ASSERT_TRUE(open) << label;
      EXPECT_TRUE(client.receiveText()) << label;
      continue;
    }
    // A refusal may take two forms, a failed handshake or an open connection whose first frame is
    // a close; both pass.
    if (!open) continue;  // refused in the handshake itself
    auto frame = client.receiveFrame();
    ASSERT_TRUE(frame) << label;
    EXPECT_EQ(frame->opcode, 0x8) << label << ": closed before anything is sent";
    // Whatever it sends after that drives nothing.
    client.sendText(R"({"cmd":"next"})");
    // The two bytes are the close code 1000, a normal end, which completes the closing exchange
    // from the client's side.
    client.sendFrame(0x8, std::string("\x03\xe8", 2));
    EXPECT_TRUE(client.waitClosed()) << label;
  }
  // Checked after all the rows, so a command taken from any of these connections would show.
  EXPECT_TRUE(app.calls().empty());
}

}  // namespace
}  // namespace brelvox::test
