// What reaches the player when commands come faster than it answers, and which volume it ends at.
#include <gmock/gmock.h>

#include <map>

#include "app/GatedPlayer.h"
#include "app/HubFixture.h"
#include "app/players/PlayerFactory.h"

namespace brelvox::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// How many skips one burst stands for at most (the hub's own cap).
constexpr int kMaxSkipsInABurst = 64;

// Most tests here stall the worker inside one player call, pile up commands behind it and then
// open the gate, so what arrives does not depend on timing.
class CommandFloodTest : public HubFixture {
 protected:
  // A player that holds the named calls until open(), current from here on.
  std::shared_ptr<GatedPlayer> gatedPlayer(std::set<std::string> gated) {
    auto gatedOne = std::make_shared<GatedPlayer>(std::move(gated));
    // Copied before the switch, so the hub finds the same state, volume included, on the new
    // player.
    gatedOne->setState(*player->getPlayerState());
    CommandHub::setMusicPlayerRemote(gatedOne);
    return gatedOne;
  }
};

// The last request can equal the volume last polled, as in 10, then 50, 10. Dropping it as
// unchanged would leave the player at 50.
TEST_F(CommandFloodTest, VolumeRequestsWithinOnePollEndAtTheLastOne) {
  struct Case {
    int polled;
    std::vector<int> requests;
  };
  // 10, 50, 10 from a remote; the Ombrix slider at 0, 64, 1 maps to 0, 50, 0.
  for (const Case& c : {Case{10, {50, 10}}, Case{0, {0, 50, 0}}, Case{30, {31, 30, 31, 30}}}) {
    player->followCommands = true;
    setPlayerVolume(c.polled);
    clockMillis += options.volumeHoldMs + 1;
    poll();
    // The player is told, but no pass comes before the last request.
    player->followCommands = false;
    player->clearCalls();
    for (int v : c.requests) {
      hub->setVolume(v);
      settle();
    }
    // Only the final volume is fixed, not the number of calls. The check for an empty list must
    // stop the test, since back() needs an element.
    ASSERT_FALSE(player->volumes().empty()) << c.polled;
    EXPECT_EQ(player->volumes().back(), c.requests.back()) << c.polled;
  }
}

TEST_F(CommandFloodTest, OnlyTheLatestWaitingVolumeAndPlaybackCommandReachTheStalledPlayer) {
  setPlayerVolume(10);
  poll();
  auto slow = gatedPlayer({"next"});
  hub->next();
  // Wait until the worker is inside next(); otherwise some of the following commands could reach
  // the player before the others are queued.
  ASSERT_TRUE(waitFor([&] { return slow->arrived() == 1; }));
  for (int v = 20; v <= 60; ++v) hub->setVolume(v);
  hub->play();
  hub->pause();
  hub->play();
  slow->open();
  settle();
  // Of the 41 volumes from 20 to 60 only the last is left, and play, pause, play shrinks to one
  // play. Each kind keeps a single waiting command.
  EXPECT_THAT(slow->volumes(), ElementsAre(60));
  EXPECT_THAT(slow->calls(), ElementsAre("next", "setVolume", "play"));
}

TEST_F(CommandFloodTest, SkipsSentBackToBackAreCountedInTheirPlaceAndOnlyAFloodIsCut) {
  struct Case {
    const char* name;
    std::vector<std::string> sent;  // "next", "previous" or "volume"
    std::vector<std::string> reached;
  };
  const std::vector<std::string> next5(5, "next");
  std::vector<std::string> flood(1000, "next");
  // The setVolume that holds the gate comes first and is not part of the burst, so 65 calls arrive
  // in all.
  std::vector<std::string> cut(1 + kMaxSkipsInABurst, "next");
  cut.front() = "setVolume";
  const Case cases[] = {
      {"five nexts", next5,
       [&] {
         std::vector<std::string> r{"setVolume"};
         r.insert(r.end(), next5.begin(), next5.end());
         return r;
       }()},
      {"mixed",
       {"next", "next", "previous", "volume", "next", "previous", "previous"},
       {"setVolume", "next", "next", "previous", "setVolume", "next", "previous", "previous"}},
      {"flood", flood, cut},
  };
  for (const Case& c : cases) {
    setPlayerVolume(10);
    clockMillis += options.volumeHoldMs + 1;
    // A volume command holds the worker at the gate; everything after it waits.
    auto slow = gatedPlayer({"setVolume"});
    poll();
    slow->clearCalls();
    int volume = 20;
    hub->setVolume(volume);
    ASSERT_TRUE(waitFor([&] { return slow->arrived() == 1; })) << c.name;
    testing::internal::CaptureStderr();
    for (const std::string& command : c.sent) {
      if (command == "next")
        hub->next();
      else if (command == "previous")
        hub->previous();
      else
        hub->setVolume(++volume);
    }
    slow->open();
    settle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slow->calls(), c.reached) << c.name;
    // The added 1 is the gate's own setVolume. The flood gives 1000 + 1 - 65 = 936 dropped, the
    // mixed case 7 + 1 - 8 = 0: opposite skips do not cancel out, and a volume between them keeps
    // its place.
    const size_t dropped = c.sent.size() + 1 - c.reached.size();
    if (dropped == 0) {
      EXPECT_THAT(err, Not(HasSubstr("dropped"))) << c.name;
    } else {
      EXPECT_THAT(err, HasSubstr("next: too many commands wait for the player")) << c.name;
      EXPECT_THAT(err, HasSubstr(std::to_string(dropped) + " commands were dropped")) << c.name;
    }
  }
}

TEST_F(CommandFloodTest, ACommandSentAfterAPlayerSwitchReachesTheNewPlayer) {
  std::map<std::string, std::shared_ptr<FakePlayer>> made;
  std::map<std::string, PlayerFactory::Creator> real;
  for (const char* kind : {"mpd", "spotify"})
    real[kind] = PlayerFactory::override(kind, [&made, kind](Settings&, PlayerHost&, const std::string&) {
      // Keeps each backend the hub has made, so the test can ask later what it was told.
      return made[kind] = std::make_shared<FakePlayer>();
    });
  struct Case {
    const char* name;
    std::vector<std::string> sent;  // "volume N" or "player NAME"
    std::vector<int> oldVolumes;
    // A backend with an empty list was made but told nothing; one missing from the map was never
    // made, like mpd when spotify is chosen right after it.
    std::map<std::string, std::vector<int>> madeVolumes;  // the backends made, with what they were told
  };
  // A switch separates the commands around it: 30 goes to the old player and 60 to mpd, although
  // without the switch 60 would have replaced 30.
  const Case cases[] = {
      {"the volume after the switch", {"volume 30", "player mpd", "volume 60"}, {30}, {{"mpd", {60}}}},
      {"the latest volume before it", {"volume 30", "volume 40", "player mpd"}, {40}, {{"mpd", {}}}},
      {"between two switches",
       {"player mpd", "volume 40", "player spotify", "volume 70"},
       {},
       {{"mpd", {40}}, {"spotify", {70}}}},
      {"switches in a row", {"player mpd", "player spotify", "volume 70"}, {}, {{"spotify", {70}}}},
  };
  for (const Case& c : cases) {
    made.clear();
    setPlayerVolume(10);
    clockMillis += options.volumeHoldMs + 1;
    auto old = gatedPlayer({"next"});
    poll();
    hub->next();
    ASSERT_TRUE(waitFor([&] { return old->arrived() == 1; })) << c.name;
    for (const std::string& command : c.sent) {
      const std::string argument = command.substr(command.find(' ') + 1);
      if (command.rfind("volume", 0) == 0)
        hub->setVolume(std::stoi(argument));
      else
        hub->selectPlayer(argument);
    }
    old->open();
    settle();
    EXPECT_EQ(old->volumes(), c.oldVolumes) << c.name;
    std::map<std::string, std::vector<int>> madeVolumes;
    for (const auto& [kind, backend] : made) madeVolumes[kind] = backend->volumes();
    EXPECT_EQ(madeVolumes, c.madeVolumes) << c.name;
  }
  // The overrides outlast this test, and their functions refer to its local map, so the creators
  // saved above are put back.
  for (auto& [kind, creator] : real) PlayerFactory::override(kind, std::move(creator));
}

}  // namespace
}  // namespace brelvox::test
