#pragma once
// Another instance's web server (the real WebServer over a recording application, on a free port) and
// a host whose current player and running flag a test sets, for the remote-instance backend.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
  PlayerPtr currentPlayer() const override {
    std::lock_guard lock(selection);
    return current.get();
  }
  bool isRunning() const override { return running; }
  void browseTo(const std::string&) override {}
  void playerStateArrived() override { ++statesArrived; }

  Shared<PlayerPtr> current;
  std::atomic<bool> running{true};
  std::atomic<int> statesArrived{0};
  // Held while a backend is made and made current, so that its own threads, which may start looking
  // at once, never see it before it is the current player.
  mutable std::recursive_mutex selection;

 private:
  Settings settings_;
};

// A backend for remoteHost, made current in host from the start as player selection makes it.
inline std::shared_ptr<BrelvoxRemote> selectBackend(RemoteTestHost& host, Settings& settings,
                                                    const std::string& remoteHost,
                                                    const BrelvoxRemoteOptions& options) {
  std::lock_guard lock(host.selection);
  auto remote = std::make_shared<BrelvoxRemote>(settings, host, remoteHost, options);
  host.current.set(remote);
  return remote;
}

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
  // A backend made with these arguments after the settings and the host, and current from the start,
  // as player selection makes it.
  template <class... Args>
  std::shared_ptr<BrelvoxRemote> select(Args&&... args) {
    std::lock_guard lock(host.selection);
    remote = std::make_shared<BrelvoxRemote>(settings, host, std::forward<Args>(args)...);
    host.current.set(remote);
    return remote;
  }
  std::shared_ptr<BrelvoxRemote> forHost(const std::string& name) { return select(name, quick()); }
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
