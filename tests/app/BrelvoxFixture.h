#pragma once
// A Brelvox window over a recording test backend, with a temporary home, no web server, an injected
// clock and a poll loop the test drives pass by pass.

#include <atomic>
#include <memory>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/Brelvox.h"
#include "support/FakePlayer.h"
#include "support/VirtualGamepad.h"
#include "support/Wait.h"

namespace brelvox::test {

class BrelvoxFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(Json::object()); }

  void start(Json initialSettings) {
    qputenv("BRELVOX_OS_NAME", "linux");
    // A host name from the environment: no "hostname" process, whose start ThreadSanitizer cannot follow.
    qputenv("HOSTNAME", "testhost");
    isolateSdl();
    if (!initialSettings.contains("webServer")) initialSettings["webServer"] = false;
    settings = std::make_unique<Settings>(std::move(initialSettings));
    BrelvoxOptions options;
    options.settingsPath = home.filePath(".brelvox-settings.json").toStdString();
    options.startPollLoop = false;
    options.startMdns = false;
    // Nothing listens there: a test that switches the relay link on never reaches outside this machine.
    options.relayUrl = "ws://127.0.0.1:1/channel/";
    options.webServerPort = 0;
    options.fadeSettleMs = 300;
    options.coverWaitMs = 10'000;
    options.clock = [this] { return clockMillis.load(); };
    adjust(options);
    app = std::make_unique<Brelvox>(*settings, options);
    // The player chosen at start is made on the hub's worker; the test's player comes after it.
    settle();
    player = std::make_shared<FakePlayer>();
    Brelvox::setMusicPlayerRemote(player);
  }

  // Lets a test change how the application starts.
  virtual void adjust(BrelvoxOptions&) {}

  void TearDown() override {
    app.reset();
    Brelvox::setMusicPlayerRemote(nullptr);
  }

  // Lets every command handed to the hub reach the player, then the window's queued updates run.
  void settle() {
    ASSERT_TRUE(app->hub().waitIdle(10000));
    drainEvents();
  }

  // One poll pass, then what it handed to the hub and the window.
  void poll() {
    app->pollOnce();
    settle();
  }

  void setPlayerVolume(int v) { player->update({{"volume", v}}); }
  void setPlaying(bool playing) { player->update({{"playerState", playing ? 1 : 0}}); }

  QTemporaryDir home;
  std::atomic<int64_t> clockMillis{1'000'000};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Brelvox> app;
  std::shared_ptr<FakePlayer> player;
};

}  // namespace brelvox::test
