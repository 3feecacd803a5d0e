#pragma once
// A relay server in this process on a free loopback port, with a blob root of its own.

#include <memory>

#include <gtest/gtest.h>

#include "zephlink/TestSessions.h"
#include "zephlink/server/ZephlinkServerHost.h"

namespace zephlink::test {

class TestRelay : public ::testing::Test {
 protected:
  void startRelay(int64_t tickMs) {
    ZephlinkServerHost::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.tickMs = tickMs;
    options.blobSettings = Json{{"blobStorageRoot", blobRoot.str() + "/"}};
    host = std::make_unique<ZephlinkServerHost>(options);
    host->start();
  }
  void TearDown() override {
    if (host) host->stop();
  }

  TempFolder blobRoot;
  std::unique_ptr<ZephlinkServerHost> host;
};

}  // namespace zephlink::test
