/*
 * Checks the helpers under the remote-instance backend, which need neither a server nor a
 * connection. Addresses are built from a host, a port and, for artwork, a song key taken from the
 * player state. The other tests cover the record that stands for a connection's condition and the
 * decision whether a host name means this computer.
 */
#include "api/remote/RemoteInstance.h"

#include <gtest/gtest.h>

namespace brelvox {
namespace {

PlayerState record(Json fields) { return std::make_shared<const Json>(std::move(fields)); }

TEST(RemoteInstance, CoverAddressCarriesTheFormEncodedSongKey) {
  struct Case {
    PlayerState state;
    const char* expectedQuery;
  };
  // Artist and title are joined by a space and then form-encoded, so "A B" and "C" give A+B+C. A
  // missing or null field counts as "unknown", but an empty title stays empty and leaves the
  // trailing plus. A null state gives an empty key.
  const std::vector<Case> cases = {
      {record({{"artist", "A B"}, {"title", "C"}}), "A+B+C"},
      {record({{"volume", 3}}), "unknown+unknown"},
      {record({{"artist", nullptr}, {"title", "T"}}), "unknown+T"},
      {record({{"artist", "Café & Co"}, {"title", "50%/x?"}}), "Caf%C3%A9+%26+Co+50%25%2Fx%3F"},
      {record({{"artist", "a.b-c_d~"}, {"title", ""}}), "a.b-c_d~+"},
      {nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::artworkAddress("127.0.0.2", 6123, remote::songKey(c.state)),
              std::string("http://127.0.0.2:6123/artwork.png?rnd=") + c.expectedQuery);
}

TEST(RemoteInstance, OnlyPlainHostsMakeAddresses) {
  EXPECT_EQ(remote::eventsUrl("127.0.0.2"), "ws://127.0.0.2:6123/events/");
  EXPECT_EQ(remote::eventsUrl("living-room.local", 4000), "ws://living-room.local:4000/events/");
  EXPECT_EQ(remote::eventsUrl("[::1]"), "ws://[::1]:6123/events/");
  // The port is a separate argument, so even "host:80" is refused.
  for (const char* bad : {"", "host:80", "host/path", "user@host", "a b", "[::1", "host?x", "host#", "[]"})
    EXPECT_THROW(remote::eventsUrl(bad), std::invalid_argument) << bad;
}

TEST(RemoteInstance, ConnectionRecordsLeaveOutAnAbsentTitleAndTheErrorFlagUnlessAsked) {
  EXPECT_EQ(remote::connectionRecord("Configure Target Host", 9, false).dump(),
            R"({"artist":"ERROR","title":"Configure Target Host","playerState":0,"duration":0,"position":0,)"
            R"("volume":0,"repeat":false,"shuffle":false,"lastStateFetch":9})");
  EXPECT_FALSE(remote::connectionRecord(std::nullopt, 9, false).contains("title"));
  // An empty title is treated like an absent one.
  EXPECT_FALSE(remote::connectionRecord("", 9, false).contains("title"));
  EXPECT_EQ(remote::connectionRecord("bad", 9, true).at("error"), true);
}

TEST(RemoteInstance, ThisComputerIsKnownByItsNamesAndAddressesWithoutAskingANameService) {
  for (const char* self : {"localhost", "LocalHost", "localhost.", "127.0.0.1", "127.8.9.10", "[::1]", "::1",
                           "0.0.0.0", "[::ffff:127.0.0.1]", "127.1", "2130706433"})
    EXPECT_TRUE(remote::isThisComputer(self)) << self;
  for (const char* other : {"", "peer", "192.0.2.1", "[2001:db8::1]", "localhost.example", "host.invalid"})
    EXPECT_FALSE(remote::isThisComputer(other)) << other;
}

}  // namespace
}  // namespace brelvox
