/*
 * Tests how the host name, the local address, the web interface URL and a device id are worked
 * out. The functions take their facts from a HostEnvironment whose members are callbacks, so
 * fakeEnvironment can supply variables, command output and interfaces without asking the real
 * machine. The same address list feeds both the host name fallback and the local address, which
 * pick different entries from it.
 */
#include "platform/HostIdentity.h"

#include <map>

#include <gtest/gtest.h>

namespace brelvox {
namespace {

// Each callback captures its data by value, so the returned environment stays usable after the
// arguments are gone.
HostEnvironment fakeEnvironment(std::map<std::string, std::string> vars, std::optional<std::string> hostnameOutput,
                                std::vector<InterfaceAddress> addresses) {
  HostEnvironment env;
  env.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.hostnameCommand = [hostnameOutput] { return hostnameOutput; };
  env.addresses = [addresses] { return addresses; };
  // Only one address has a name; any other comes back unchanged, as when a reverse lookup finds
  // nothing.
  env.reverseName = [](const std::string& a) { return a == "192.168.1.5" ? std::string("den.lan") : a; };
  return env;
}

// The order matters: with two site-local entries, the host name cases expect the name of the
// first, den.lan, while the local address is the last, 10.0.0.7.
const std::vector<InterfaceAddress> kTwoSiteLocal = {
    {"127.0.0.1", true, false}, {"192.168.1.5", false, true}, {"8.8.4.4", false, false}, {"10.0.0.7", false, true}};

TEST(HostIdentity, HostNameSourcesInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> command;
    std::vector<InterfaceAddress> addresses;
    std::string expected;
  };
  // A variable that is set but empty still wins, so an empty COMPUTERNAME gives an empty name.
  // Command output is trimmed, and if nothing is left the addresses are tried next.
  const Case cases[] = {
      {{{"COMPUTERNAME", "desk"}, {"HOSTNAME", "other"}}, "cmd", kTwoSiteLocal, "desk"},
      {{{"COMPUTERNAME", ""}}, "cmd", kTwoSiteLocal, ""},
      {{{"HOSTNAME", "other"}}, "cmd", kTwoSiteLocal, "other"},
      {{}, "  box1 \n", kTwoSiteLocal, "box1"},
      {{}, "  \n", kTwoSiteLocal, "den.lan"},
      {{}, std::nullopt, {{"127.0.0.1", true, false}, {"8.8.4.4", false, false}}, "unknown-host"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getLocalHostname(fakeEnvironment(c.vars, c.command, c.addresses)), c.expected) << c.expected;
}

TEST(HostIdentity, LocalIpIsTheLastSiteLocalAddress) {
  EXPECT_EQ(getLocalIP(fakeEnvironment({}, {}, kTwoSiteLocal)), "10.0.0.7");
  auto none = fakeEnvironment({}, {}, {{"127.0.0.1", true, false}, {"8.8.4.4", false, false}});
  EXPECT_EQ(getLocalIP(none), "");
  // With no local address the URL is still built, with an empty host part.
  EXPECT_EQ(getWebInterfaceURL(none), "http://:6123/");
  HostEnvironment failing = none;
  // An exception while listing interfaces must not escape: both functions fall back as if there
  // were no address.
  failing.addresses = []() -> std::vector<InterfaceAddress> { throw std::runtime_error("no interfaces"); };
  EXPECT_EQ(getLocalIP(failing), "");
  EXPECT_EQ(getLocalHostname(failing), "unknown-host");
}

TEST(HostIdentity, SiteLocalRanges) {
  // The middle block runs from 172.16 to 172.31, so both edges are tested here and 172.15 and
  // 172.32 below.
  for (const char* yes : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1"}) EXPECT_TRUE(isSiteLocalIPv4(yes));
  for (const char* no : {"172.32.0.1", "172.15.0.1", "192.169.0.1", "8.8.8.8", "127.0.0.1", "fe80::1", "x"})
    EXPECT_FALSE(isSiteLocalIPv4(no)) << no;
}

TEST(HostIdentity, OmbrixDeviceId) {
  // The prefix plus workstation01 would be 18 characters and comes back as 15, while the 16 of the
  // livingroom1 id are kept. An empty host leaves the bare prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"studio", "BreloStudio"}, {"workstation01", "BreloWorkstatio"}, {"livingroom1", "BreloLivingroom1"}, {"", "Brelo"}};
  for (auto [host, id] : cases) EXPECT_EQ(ombrixDeviceIdFor(host), id);
  // The first letter takes two bytes in UTF-8, so changing only the first byte would not do.
  EXPECT_EQ(capFirstLetter("élan"), "Élan");
}

}  // namespace
}  // namespace brelvox
