#pragma once
// A web server on a free port of its own, over a recording application.

#include <gtest/gtest.h>

#include "app/web/WebServer.h"
#include "support/FakeApplication.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"

namespace brelvox::test {

inline Json sampleState(const std::string& artist = "Artist") {
  return Json{{"artist", artist},     {"title", "Title"},    {"playerState", 1},
              {"duration", 210},      {"position", 65},      {"volume", 50},
              {"repeat", false},      {"shuffle", true},     {"lastStateFetch", 1700000000000},
              {"timeProgress", "01:05 / 03:30"}, {"fadeDirection", 0}, {"player", "mpd"},
              {"host", "testhost"}};
}

class WebServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setState(true);
    ASSERT_TRUE(server.isRunning());
    port = server.port();
  }
  // What the poll loop does once a pass.
  void poll(const Json& state) {
    auto shared = std::make_shared<const Json>(state);
    app.setLastState(shared);
    server.setLastState(shared);
    server.broadcastJSONObject(state);
  }

  FakeApplication app;
  WebServer server{app, 0};
  int port = 0;
};

}  // namespace brelvox::test
