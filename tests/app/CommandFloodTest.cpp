// What reaches the player when commands come faster than it answers, and which volume it ends at.
#include <gmock/gmock.h>

#include "app/GatedPlayer.h"
#include "app/HubFixture.h"

namespace brelvox::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CommandFloodTest : public HubFixture {
 protected:
  // A player that holds the named calls until open(), current from here on.
  std::shared_ptr<GatedPlayer> gatedPlayer(std::set<std::string> gated) {
    auto gatedOne = std::make_shared<GatedPlayer>(std::move(gated));
    gatedOne->setState(*player->getPlayerState());
    CommandHub::setMusicPlayerRemote(gatedOne);
    return gatedOne;
  }
};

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
    ASSERT_FALSE(player->volumes().empty()) << c.polled;
    EXPECT_EQ(player->volumes().back(), c.requests.back()) << c.polled;
  }
}

TEST_F(CommandFloodTest, OnlyTheLatestWaitingVolumeAndPlaybackCommandReachTheStalledPlayer) {
  setPlayerVolume(10);
  poll();
  auto slow = gatedPlayer({"next"});
  hub->next();
  ASSERT_TRUE(waitFor([&] { return slow->arrived() == 1; }));
  for (int v = 20; v <= 60; ++v) hub->setVolume(v);
  hub->play();
  hub->pause();
  hub->play();
  slow->open();
  settle();
  EXPECT_THAT(slow->volumes(), ElementsAre(60));
  EXPECT_THAT(slow->calls(), ElementsAre("next", "setVolume", "play"));
}

TEST_F(CommandFloodTest, SkipFloodsReachTheStalledPlayerAFewAtATimeAndTheirDropsAreCountedOnce) {
  struct Case {
    std::string call;
    std::function<void(CommandHub&)> send;
  };
  for (const Case& c : {Case{"next", [](CommandHub& h) { h.next(); }},
                        Case{"previous", [](CommandHub& h) { h.previous(); }}}) {
    auto slow = gatedPlayer({c.call});
    testing::internal::CaptureStderr();
    c.send(*hub);
    ASSERT_TRUE(waitFor([&] { return slow->arrived() == 1; })) << c.call;
    for (int i = 0; i < 1000; ++i) c.send(*hub);
    slow->open();
    settle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LE(slow->count(c.call), 3) << c.call;
    EXPECT_GE(slow->count(c.call), 2) << c.call;
    const int dropped = 1001 - slow->count(c.call);
    size_t lines = 0;
    for (size_t at = err.find("dropped"); at != std::string::npos; at = err.find("dropped", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_THAT(err, HasSubstr(std::to_string(dropped) + " commands were dropped")) << c.call;
  }
}

}  // namespace
}  // namespace brelvox::test
