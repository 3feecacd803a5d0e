// The service's request to slow down (HTTP 429 with Retry-After), through the scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/spotify/SpotifyRemote.h"
#include "api/spotify/SpotifyTestSupport.h"

namespace brelvox {
namespace {

using testing::HasSubstr;

// Runs on the manual clock, so waits of many seconds pass at once. Tests compare request counts
// before and after a stretch of time to see whether the backend really stayed silent.
class SpotifyRateLimitTest : public test::SpotifyFixture {
 protected:
  // Gives a backend that has already polled successfully, so a later failure is due to the
  // scripted 429 alone. The token is good for an hour, which keeps token refreshes out of the way.
  std::shared_ptr<SpotifyRemote> playing() {
    authorised(hoursAhead(1));
    spotify.addTrack(test::sampleTrack());
    spotify.setPlayback(test::samplePlayback());
    auto remote = make();
    clock.advance(501);
    EXPECT_EQ(remote->getPlayerState()->at("title"), "Song");
    return remote;
  }
  PlayerState pollAfter(SpotifyRemote& remote, int64_t ms) {
    clock.advance(ms);
    return remote.getPlayerState();
  }
};

TEST_F(SpotifyRateLimitTest, PollWaitsOutRetryAfterAndTheRecordSaysWhy) {
  auto remote = playing();
  spotify.failPath("/v1/me/player", 429, {{"Retry-After", "30"}});
  testing::internal::CaptureStderr();
  auto limited = pollAfter(*remote, 501);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("HTTP 429"));
  EXPECT_EQ(limited->at("artist"), "Spotify");
  EXPECT_EQ(limited->at("title"), "Spotify asks to wait: trying again in 30 s");
  EXPECT_EQ(limited->at("error"), true);
  const int asked = spotify.count("GET /v1/me/player");

  // The service works again from here on, so any silence during the wait is the backend's own
  // doing.
  spotify.clearPath("/v1/me/player");
  testing::internal::CaptureStderr();
  // 29 steps of 1000 ms leave 1 s of the 30, as the title below says; the next step ends the wait
  // and the poll goes out.
  for (int second = 1; second < 30; ++second) pollAfter(*remote, 1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the wait is not reported again every second
  EXPECT_EQ(spotify.count("GET /v1/me/player"), asked);
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Spotify asks to wait: trying again in 1 s");
  // A rate limit is no verdict on the token, so the token is kept.
  EXPECT_TRUE(remote->webApi().hasAccessToken());

  EXPECT_EQ(pollAfter(*remote, 1000)->at("title"), "Song");
  EXPECT_EQ(spotify.count("GET /v1/me/player"), asked + 1);
}

TEST_F(SpotifyRateLimitTest, RetryAfterIsReadAsSecondsWithADefaultAndACap) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t seconds;
  };
  // Spaces around the number are ignored. No header, a word, a negative number or an HTTP date
  // falls back to the default, while a number too large for int64_t takes the cap rather than the
  // default.
  const Case cases[] = {
      {{{"Retry-After", "2"}}, 2},
      {{{"Retry-After", " 7 "}}, 7},
      {{}, SpotifyWebApi::kDefaultRetryAfterSeconds},
      {{{"Retry-After", "soon"}}, SpotifyWebApi::kDefaultRetryAfterSeconds},
      {{{"Retry-After", "-3"}}, SpotifyWebApi::kDefaultRetryAfterSeconds},
      {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, SpotifyWebApi::kDefaultRetryAfterSeconds},
      {{{"Retry-After", "99999999999999999999999"}}, SpotifyWebApi::kMaxRetryAfterSeconds},
  };
  for (const Case& c : cases) {
    auto remote = playing();
    spotify.failPath("/v1/me/player", 429, c.headers);
    testing::internal::CaptureStderr();
    pollAfter(*remote, 501);
    spotify.clearPath("/v1/me/player");
    const int asked = spotify.count("GET /v1/me/player");
    // One millisecond short of the wait nothing may be sent: for "2" that is 1999 ms after the
    // refusal. The next 501 ms lead past its end and exactly one request follows.
    pollAfter(*remote, c.seconds * 1000 - 1);
    EXPECT_EQ(spotify.count("GET /v1/me/player"), asked) << c.seconds;
    EXPECT_EQ(pollAfter(*remote, 501)->at("title"), "Song") << c.seconds;
    EXPECT_EQ(spotify.count("GET /v1/me/player"), asked + 1) << c.seconds;
    testing::internal::GetCapturedStderr();
    spotify.clearRequests();
  }
}

// The wait holds for the endpoint that asked for it; others go on.
TEST_F(SpotifyRateLimitTest, ACommandWaitsOnlyForItsOwnEndpoint) {
  auto remote = playing();
  spotify.failPath("/v1/me/player/play", 429, {{"Retry-After", "10"}});
  testing::internal::CaptureStderr();
  remote->play();
  // With the scripted failure lifted, the second play() is held back by the backend itself, which
  // is why the service counts one request.
  spotify.clearPath("/v1/me/player/play");
  remote->play();
  remote->pause();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("SpotifyRemote play: Spotify Web API: HTTP 429"));
  EXPECT_THAT(err, HasSubstr("SpotifyRemote play: Spotify Web API: PUT /me/player/play is paused"));
  EXPECT_EQ(spotify.count("PUT /v1/me/player/play"), 1);
  EXPECT_EQ(spotify.count("PUT /v1/me/player/pause"), 1);
  EXPECT_TRUE(host.calls().empty());  // no authorisation page for a rate limit
  // Exactly the 10 s asked for: the command is allowed again at the end of the wait, not only
  // after it.
  clock.advance(10000);
  remote->play();
  EXPECT_EQ(spotify.count("PUT /v1/me/player/play"), 2);
}

}  // namespace
}  // namespace brelvox
