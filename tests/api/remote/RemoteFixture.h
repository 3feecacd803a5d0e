#pragma once
// Another instance's web server (the real WebServer over a recording application, on a free port) and
// a host whose current player and running flag a test sets, for the remote-instance backend.

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/remote/BrelvoxRemote.h"
#include "app/web/WebServerFixture.h"
#include "platform/json/Settings.h"
#include "platform/threads/Shared.h"
#include "platform/threads/TaskRunner.h"
#include "support/FakeApplication.h"
#include "support/Wait.h"

namespace brelvox::test {

class RemoteTestHost : public PlayerHost {
 public:
  Settings& settings() override { return settings_; }
  PlayerPtr currentPlayer() const override { return current.get(); }
  bool isRunning() const override { return running; }
  void browseTo(const std::string&) override {}

  Shared<PlayerPtr> current;
  std::atomic<bool> running{true};

 private:
  Settings settings_;
};

class RemoteFixture : public WebServerFixture {
 protected:
  void TearDown() override {
    host.current.set(nullptr);
    remote.reset();
    EXPECT_TRUE(TaskRunner::shared().waitIdle(5000));
  }
  BrelvoxRemoteOptions quick() const {
    BrelvoxRemoteOptions options;
    options.port = port;
    options.startUpDelayMs = 20;
    options.keepAliveIntervalMs = 150;
    options.reconnectDelayMs = 20;
    options.connectTimeoutMs = 5000;
    return options;
  }
  // A backend made current at once, as player selection does.
  std::shared_ptr<BrelvoxRemote> select(std::shared_ptr<BrelvoxRemote> backend) {
    remote = std::move(backend);
    host.current.set(remote);
    return remote;
  }
  std::shared_ptr<BrelvoxRemote> forHost(const std::string& name) {
    return select(std::make_shared<BrelvoxRemote>(settings, host, name, quick()));
  }
  // The server counts a session before the backend's side has opened; the welcome it sends every new
  // session shows that side open too (connection records are all "ERROR" ones).
  bool connected() {
    return waitFor([&] {
      auto state = remote->getPlayerState();
      return server.sessionCount() == 1 && state && state->value("artist", "") != "ERROR";
    });
  }
  std::string stateText() const {
    auto state = remote->getPlayerState();
    return state ? state->dump() : "none";
  }
  bool waitForState(const std::function<bool(const Json&)>& condition, int timeoutMs = 5000) {
    return waitFor([&] {
      auto state = remote->getPlayerState();
      return state && condition(*state);
    }, timeoutMs);
  }
  RemoteTestHost host;
  Settings settings;
  std::shared_ptr<BrelvoxRemote> remote;
};

}  // namespace brelvox::test
