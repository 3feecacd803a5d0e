// A click in the window while the player has stopped answering: the window goes on at once, and the
// end of the program does not wait on the player either.
#include <atomic>
#include <chrono>

#include <QPushButton>

#include <gmock/gmock.h>

#include "api/mpd/MPDRemote.h"
#include "app/BrelvoxFixture.h"
#include "support/MpdFakeServer.h"

namespace brelvox::test {
namespace {

int64_t millisFor(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What "at once" allows on a busy machine: half the 5-second exchange deadline that a wait on the
// stalled player would take.
constexpr int64_t kAtOnceMs = 2500;

class WindowNeverWaitsTest : public BrelvoxFixture {};

TEST_F(WindowNeverWaitsTest, AClickOnAStalledPlayerReturnsAtOnceAndTheEndCutsTheExchangeShort) {
  std::atomic<bool> stalled{false};
  MpdFakeServer mpd({[&](FakeMpdPeer& peer) {
    peer.greet();
    peer.answer([&](const std::string& line) {
      if (line.rfind("pause", 0) == 0) {
        stalled = true;
        peer.stall();
      }
      if (line.rfind("status", 0) == 0)
        return MpdFakeServer::reply({"volume: 40", "state: play", "repeat: 0", "random: 0"});
      if (line.rfind("currentsong", 0) == 0) return MpdFakeServer::reply({"file: a.flac", "Title: T"});
      return std::string("OK\n");
    });
  }});
  settings->put("mpdPort", mpd.port());
  Brelvox::setMusicPlayerRemote(std::make_shared<MPDRemote>(*settings));
  clockMillis += 1000;
  app->pollOnce();

  EXPECT_LT(millisFor([&] {
              app->pauseButtonWidget()->click();
              app->pauseButtonWidget()->click();
            }),
            kAtOnceMs);
  ASSERT_TRUE(waitFor([&] { return stalled.load(); }));
  EXPECT_LT(millisFor([&] { app->shutdown(); }), kAtOnceMs);
  EXPECT_TRUE(app->threadsEnded()) << "the player's exchange was cut short, so every thread ended";
}

}  // namespace
}  // namespace brelvox::test
