/*
 * Checks how the host's name, address, web address and hardware address follow from a
 * HostEnvironment, which bundles environment variables, the hostname command, the interface list
 * and the reverse lookup. fakeEnvironment() fills it with fixed answers, so the results do not
 * depend on the machine running the tests. Two address lists, one with private addresses and one
 * without, steer the functions into their main and fallback paths.
 */
#include "platform/net/HostIdentity.h"

#include <map>

#include <gtest/gtest.h>

namespace brelvox {
namespace {

// The lambdas hold copies of the arguments, so the returned environment stays valid after the
// call.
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
  env.reverseName = [](const std::string& a) { return a == "192.168.1.5" ? std::string("den.lan") : a; };
  return env;
}

// Two private addresses with a public one between them, so picking the first, the last or a
// neighbour gives different results.
const std::vector<InterfaceAddress> kTwoSiteLocal = {{"127.0.0.1", true, false, ""},
                                                     {"192.168.1.5", false, true, "aa:bb:cc:dd:ee:01"},
                                                     {"8.8.4.4", false, false, "aa:bb:cc:dd:ee:02"},
                                                     {"10.0.0.7", false, true, "00:1a:2b:3c:4d:5e"}};
const std::vector<InterfaceAddress> kNoSiteLocal = {{"127.0.0.1", true, false, ""}, {"8.8.4.4", false, false, ""}};

TEST(HostIdentity, HostNameSourcesInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> command;
    std::vector<InterfaceAddress> addresses;
    std::string expected;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "desk"}, {"HOSTNAME", "other"}}, "cmd", kTwoSiteLocal, "desk"},
      {{{"COMPUTERNAME", ""}}, "cmd", kTwoSiteLocal, ""},
      {{{"HOSTNAME", "other"}}, "cmd", kTwoSiteLocal, "other"},
      {{}, "  box1 \n", kTwoSiteLocal, "box1"},
      {{}, "  \n", kTwoSiteLocal, "den.lan"},
      {{}, std::nullopt, kNoSiteLocal, "unknown-host"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getLocalHostname(fakeEnvironment(c.vars, c.command, c.addresses)), c.expected) << c.expected;
}

TEST(HostIdentity, LocalIpIsTheLastSiteLocalAddress) {
  EXPECT_EQ(getLocalIP(fakeEnvironment({}, {}, kTwoSiteLocal)), "10.0.0.7");
  auto none = fakeEnvironment({}, {}, kNoSiteLocal);
  EXPECT_EQ(getLocalIP(none), "");
  EXPECT_EQ(getWebInterfaceURL(fakeEnvironment({}, {}, kTwoSiteLocal)), "http://10.0.0.7:6123/");
  HostEnvironment failing = none;
  // An address source that throws must be treated like one without addresses, and the error must
  // not reach the caller.
  failing.addresses = []() -> std::vector<InterfaceAddress> { throw std::runtime_error("no interfaces"); };
  EXPECT_EQ(getLocalIP(failing), "");
  EXPECT_EQ(getLocalHostname(failing), "unknown-host");
}

TEST(HostIdentity, WithoutAPrivateAddressTheWebAddressFallsBackToTheHostNameThen127) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> command;
    std::string expected;
  };
  // A host name goes into the address only if it can stand there: the empty name and the one with
  // a slash and question mark both give way to 127.0.0.1.
  const Case cases[] = {
      {{}, "box1\n", "http://box1:6123/"},
      {{{"HOSTNAME", "den.example"}}, std::nullopt, "http://den.example:6123/"},
      {{}, std::nullopt, "http://127.0.0.1:6123/"},  // "unknown-host" is no name
      {{{"COMPUTERNAME", ""}}, std::nullopt, "http://127.0.0.1:6123/"},
      {{{"HOSTNAME", "evil/path?x"}}, std::nullopt, "http://127.0.0.1:6123/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getWebInterfaceURL(fakeEnvironment(c.vars, c.command, kNoSiteLocal)), c.expected) << c.expected;
}

TEST(HostIdentity, MacTextIsTheLastSiteLocalInterfacesHardwareAddress) {
  EXPECT_EQ(getLocalMAC(fakeEnvironment({}, {}, kTwoSiteLocal)), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(getLocalMAC(fakeEnvironment({}, {}, kNoSiteLocal)), "");
  // A qualifying interface without a hardware address ends the walk with what was found before it.
  auto cut = kTwoSiteLocal;
  cut[3].hardwareAddress.clear();
  EXPECT_EQ(getLocalMAC(fakeEnvironment({}, {}, cut)), "AA-BB-CC-DD-EE-01");
}

TEST(HostIdentity, SiteLocalRanges) {
  // The values sit at the edges of the 172.16 to 172.31 block, with 172.15 and 172.32 just
  // outside.
  for (const char* yes : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1"}) EXPECT_TRUE(isSiteLocalIPv4(yes));
  for (const char* no : {"172.32.0.1", "172.15.0.1", "192.169.0.1", "8.8.8.8", "127.0.0.1", "fe80::1", "x"})
    EXPECT_FALSE(isSiteLocalIPv4(no)) << no;
}

TEST(HostIdentity, OmbrixDeviceId) {
  // "livingroom1" with 11 characters stays whole, while "workstation01" with 13 is cut to the 10
  // of "Workstatio". Cutting thus starts above the length that it leaves.
  const std::pair<const char*, const char*> cases[] = {
      {"studio", "BreloStudio"}, {"workstation01", "BreloWorkstatio"}, {"livingroom1", "BreloLivingroom1"}, {"", "Brelo"}};
  for (auto [host, id] : cases) EXPECT_EQ(ombrixDeviceIdFor(host), id);
  // The first letter takes two bytes in UTF-8, so capitalising a single byte would not do.
  EXPECT_EQ(capFirstLetter("élan"), "Élan");
}

}  // namespace
}  // namespace brelvox
