/*
 * Runs SpotifyRemote against a scripted fake service and checks it from four sides: the record it
 * returns, the requests the service received, the tokens left in the settings and the text printed
 * to stderr. A test usually stores tokens, scripts the service's answers, makes the remote and
 * then moves a manual clock by 501 ms, because a poll sooner after a fetch, or after construction,
 * returns the held record. Token refresh, waits after failures and cover fetching are driven the
 * same way, through getPlayerState and getArtwork, so a clock step decides which of them is due.
 * Stderr is captured around steps that are expected to print.
 */
#include "api/spotify/SpotifyRemote.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include "api/spotify/SpotifyTestSupport.h"
#include "api/spotify/SpotifyTrack.h"
#include "support/TestImages.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::Not;

class SpotifyRemoteTest : public test::SpotifyFixture {};

// Flattens the request log to "METHOD path?query" in order of arrival, for example "PUT
// /v1/me/player/repeat?state=off". Comparing the whole list pins order and count and shows that
// nothing else was sent. Headers and parameters are left out and have to be checked on the request
// itself.
std::vector<std::string> routes(const test::FakeSpotify& spotify) {
  std::vector<std::string> out;
  for (const auto& r : spotify.requests()) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

TEST_F(SpotifyRemoteTest, WithoutTokensTheRecordAsksForAuthorisationAndNothingIsSent) {
  auto remote = make();
  // The clock has not moved since construction, so this is the starting record and not the result
  // of a poll.
  EXPECT_EQ(remote->getPlayerState()->at("title"), "No Spotify Connection");
  clock.advance(501);
  auto record = remote->getPlayerState();
  EXPECT_EQ(record->at("artist"), "Spotify");
  EXPECT_EQ(record->at("title"), "press play to authenticate");
  EXPECT_EQ(record->at("error"), true);
  EXPECT_TRUE(spotify.requests().empty());
}

TEST_F(SpotifyRemoteTest, PollReadsPlaybackAndLooksTheTrackUpAtMostEvery500Ms) {
  authorised(hoursAhead(1));
  spotify.addTrack(test::sampleTrack("t1", "One"));
  spotify.setPlayback(test::samplePlayback("t1"));
  auto remote = make();
  clock.advance(501);
  auto first = remote->getPlayerState();
  // Compares the serialised text, so key order counts too. The milliseconds are cut, not rounded
  // (65999 gives 65, 215999 gives 215), only the first of the two artists is named, and
  // lastStateFetch is the clock's start plus 501.
  EXPECT_EQ(first->dump(), R"({"artwork":"http://covers/t1.png","artist":"Ann","title":"One","playerState":1,)"
                           R"("duration":215,"position":65,"volume":40,"repeat":false,"shuffle":true,)"
                           R"("lastStateFetch":1700000000501})");
  EXPECT_EQ(routes(spotify), (std::vector<std::string>{"GET /v1/me/player", "GET /v1/tracks/t1"}));
  EXPECT_EQ(spotify.requests()[0].authorization, "Bearer access-0");

  // The boundary is exclusive: exactly 500 ms after the fetch the held record comes back and
  // nothing is sent, while one more millisecond brings a new fetch.
  clock.advance(500);
  EXPECT_EQ(remote->getPlayerState(), first);
  EXPECT_EQ(spotify.requests().size(), 2u);
  clock.advance(1);
  EXPECT_NE(remote->getPlayerState(), first);
  EXPECT_EQ(spotify.requests().size(), 4u);  // the lookup runs again on every refresh with an id
}

TEST_F(SpotifyRemoteTest, ItemWithoutIdKeepsTheHeldTrackOrFailsWithoutOne) {
  authorised(hoursAhead(1));
  Json noId = test::samplePlayback();
  noId["item"].erase("id");
  spotify.setPlayback(noId);
  auto remote = make();
  clock.advance(501);
  // This poll fails already, as there is neither an id to look up nor a track from before, so what
  // is held is still the starting record.
  auto held = remote->getPlayerState();
  testing::internal::CaptureStderr();
  clock.advance(501);
  EXPECT_EQ(remote->getPlayerState(), held);  // the lookup without an id failed: the old record stays
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SpotifyRemote getPlayerState: "));

  // A poll with an id succeeds in between, which gives the remote a track to fall back on when the
  // id goes missing again.
  spotify.addTrack(test::sampleTrack("t1", "One"));
  spotify.setPlayback(test::samplePlayback("t1"));
  clock.advance(501);
  EXPECT_EQ(remote->getPlayerState()->at("title"), "One");
  spotify.setPlayback(noId);
  spotify.clearRequests();
  clock.advance(501);
  auto kept = remote->getPlayerState();
  EXPECT_EQ(kept->at("title"), "One");
  // The fresh fetch time tells this apart from a failed poll: the title is the old one, but the
  // record is new and was built from the held track, without a lookup.
  EXPECT_EQ(kept->at("lastStateFetch"), clock.now.load());
  EXPECT_EQ(routes(spotify), (std::vector<std::string>{"GET /v1/me/player"}));
}

TEST_F(SpotifyRemoteTest, NoActivePlaybackGivesTheNotPlayingRecord) {
  authorised(hoursAhead(1));
  // No playback was scripted, so the service has no active one to report. That is a normal answer,
  // which is why the record carries no "error" key, unlike the one asking for authorisation.
  auto remote = make();
  clock.advance(501);
  auto record = remote->getPlayerState();
  EXPECT_EQ(record->at("artist"), "Spotify");
  EXPECT_EQ(record->at("title"), "Not Playing");
  EXPECT_EQ(record->at("playerState"), 0);
  EXPECT_FALSE(record->contains("error"));
}

TEST_F(SpotifyRemoteTest, TokenIsRefreshedOnlyWithinFiveMinutesOfExpiry) {
  struct Case {
    const char* name;
    std::optional<int64_t> aheadMs;  // nullopt: "spotifyTokenExpiresAt" absent
    bool refreshes;
  };
  for (const Case& c : {Case{"absent expiry", std::nullopt, true}, Case{"4 minutes ahead", 240000, true},
                        Case{"6 minutes ahead", 360000, false}}) {
    // Each case gets its own service and settings, so the request indexes and the "access-1" name
    // start afresh. The clock is shared and keeps running on from case to case, hence expiries
    // relative to it.
    test::FakeSpotify service;
    Settings store;
    store.put("spotifyAccessToken", "access-0");
    store.put("spotifyRefreshToken", "refresh-0");
    // The 501 ms make up for the clock step before the poll, so exactly aheadMs remain when the
    // poll looks. Against the limit of 300000 ms, 240000 is inside and refreshes, 360000 is
    // outside and does not.
    if (c.aheadMs) store.put("spotifyTokenExpiresAt", clock.now + 501 + *c.aheadMs);
    service.setValidTokens("access-0", "refresh-0");
    service.setTokenLifetime(3600);
    auto remote = std::make_shared<SpotifyRemote>(store, host, service.config(), clock.clock());
    clock.advance(501);
    testing::internal::CaptureStderr();
    remote->getPlayerState();
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = {"GET /v1/me/player"};
    // The refresh has to come before the poll, since the poll is to carry the new token already.
    if (c.refreshes) expected.insert(expected.begin(), "POST /accounts/api/token");
    EXPECT_EQ(routes(service), expected) << c.name;
    if (!c.refreshes) continue;
    EXPECT_THAT(err, HasSubstr("Spotify Token Refreshed: \n")) << c.name;
    EXPECT_EQ(service.requests()[0].parameters.at("grant_type"), "refresh_token");
    EXPECT_EQ(service.requests()[1].authorization, "Bearer access-1") << c.name;
    EXPECT_EQ(store.get("spotifyAccessToken"), "access-1");
    // The service was not told to rotate the refresh token here, so the stored one has to survive
    // the refresh.
    EXPECT_EQ(store.get("spotifyRefreshToken"), "refresh-0");
    // The service gives the lifetime in seconds and the settings hold a moment in milliseconds:
    // 3600 becomes now + 3600000.
    EXPECT_EQ(store.get("spotifyTokenExpiresAt"), clock.now + 3600000);
    EXPECT_EQ(remote->tokenExpiresAt(), clock.now + 3600000);
    // The line about the refresh ends right after its label; the new access token must not be
    // printed.
    EXPECT_THAT(err, Not(HasSubstr("access-1")));
  }
}

TEST_F(SpotifyRemoteTest, RefreshFailureGoesOnWithTheOldTokenAndARotatedRefreshTokenIsKept) {
  authorised(0);
  // The expiry of 0 makes the poll try a refresh, which is refused, while the service still
  // accepts the access token. The poll therefore goes through with the old one.
  spotify.setValidTokens("access-0", "another");
  auto remote = make();
  clock.advance(501);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Not Playing");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("SpotifyRemote doTokenRefresh: Spotify accounts service: HTTP 400 invalid_grant: Invalid refresh token"));
  // A failed refresh writes nothing: token and expiry stay as they were stored, so a later poll
  // finds the refresh still due.
  EXPECT_EQ(settings.get("spotifyAccessToken"), "access-0");
  EXPECT_EQ(settings.get("spotifyTokenExpiresAt"), 0);

  spotify.setValidTokens("access-0", "refresh-0");
  spotify.rotateRefreshTokenTo("refresh-new");
  // Has to pass the wait that follows the failed refresh. A step of 501 ms would bring a poll but
  // no refresh.
  clock.advance(test::kRefreshPauseMs);
  remote->getPlayerState();
  EXPECT_EQ(settings.get("spotifyRefreshToken"), "refresh-new");
  spotify.rotateRefreshTokenTo(std::nullopt);
  // Called directly, so neither the 500 ms rest nor an approaching expiry plays a part. It has to
  // store the access token the service accepts from now on.
  remote->doTokenRefresh();
  EXPECT_EQ(settings.get("spotifyAccessToken"), spotify.validAccessToken());
}

// An access token refused before its expiry is refreshed first; only a refresh the service turns down
// drops the tokens (the settings keep them for the next start).
TEST_F(SpotifyRemoteTest, RefusedPollRefreshesFirstAndOnlyARefusedRefreshDropsTheTokens) {
  authorised(hoursAhead(1));
  auto remote = make();
  // The access token is now refused although its stored expiry is an hour away, so only the 401
  // can tell the remote. The refresh token is still good.
  spotify.setValidTokens("someone-else", "refresh-0");
  clock.advance(501);
  testing::internal::CaptureStderr();
  // "Not Playing" can only come from an accepted request, so the poll was repeated with the new
  // token within this same call. The 401 is still printed.
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Not Playing");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("SpotifyRemote getPlayerState: Spotify Web API: HTTP 401 The access token expired\n"));
  EXPECT_THAT(err, HasSubstr("Spotify Token Refreshed: "));
  EXPECT_EQ(settings.get("spotifyAccessToken"), spotify.validAccessToken());
  EXPECT_EQ(spotify.requests().back().authorization, "Bearer " + spotify.validAccessToken());

  // A refresh that gets no answer either way keeps the tokens and the held record.
  auto held = remote->getPlayerState();
  spotify.setValidTokens("someone-else", "refresh-0");
  // A 503 says nothing about the refresh token, unlike the 400 further down, so the remote must
  // not take it as a refusal.
  spotify.failPath("/accounts/api/token", 503);
  clock.advance(501);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote->getPlayerState(), held);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(remote->webApi().hasAccessToken());
  EXPECT_TRUE(remote->webApi().hasRefreshToken());
  spotify.clearPath("/accounts/api/token");

  const Json kept = settings.snapshot();
  spotify.setValidTokens("someone-else", "another-refresh");
  // Without passing the wait left by the 503, no refresh would be asked for, and the refusal this
  // part needs would not happen.
  clock.advance(test::kRefreshPauseMs);
  testing::internal::CaptureStderr();
  auto record = remote->getPlayerState();
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("SpotifyRemote doTokenRefresh: Spotify accounts service: HTTP 400 invalid_grant"));
  EXPECT_EQ(record->at("title"), "press play to authenticate");
  EXPECT_FALSE(remote->webApi().hasAccessToken());
  EXPECT_FALSE(remote->webApi().hasRefreshToken());
  // The tokens are dropped in memory only; the settings are compared whole, before and after.
  EXPECT_EQ(settings.snapshot(), kept);

  spotify.clearRequests();
  clock.advance(501);
  EXPECT_EQ(remote->getPlayerState()->at("title"), "press play to authenticate");
  // With the tokens gone the poll ends before any request, even though the settings still hold a
  // pair.
  EXPECT_TRUE(spotify.requests().empty());
}

// A refresh that fails, and a cover that cannot be had, are asked for again only after 2 s, doubled at
// each further failure.
TEST_F(SpotifyRemoteTest, FailedRefreshesAndCoversWaitBeforeTheyAreAskedForAgain) {
  authorised(0);
  Json track = test::sampleTrack();
  track["album"]["images"] = Json::array({{{"url", spotify.baseUrl() + "/images/broken.png"}}});
  spotify.addTrack(track);
  spotify.setPlayback(test::samplePlayback());
  spotify.failPath("/accounts/api/token", 503);
  spotify.failPath("/images/broken.png", 500);
  auto remote = make();
  testing::internal::CaptureStderr();
  // Moments in ms, each more than 500 ms after the one before, so every one is a fetch.
  struct Step {
    int64_t atMs;
    int refreshes;
    int covers;
  };
  // Each failure sets the next moment: failing at 501 waits 2 s, until 2501, so 1100 and 2400 ask
  // for nothing and 3000 does. That failure waits 4 s, until 7000, so 6900 is too early and 7500
  // brings the third. Refresh and cover fail at the same moments here, hence equal counts.
  const Step steps[] = {{501, 1, 1}, {1100, 1, 1}, {2400, 1, 1}, {3000, 2, 2}, {6900, 2, 2}, {7500, 3, 3}};
  int64_t now = 0;
  for (const Step& step : steps) {
    // The steps hold moments since the start, while the clock takes a difference, so the previous
    // moment is subtracted.
    clock.advance(step.atMs - now);
    now = step.atMs;
    remote->getPlayerState();
    EXPECT_EQ(remote->getArtwork(), nullptr);
    EXPECT_EQ(spotify.count("POST /accounts/api/token"), step.refreshes) << step.atMs;
    EXPECT_EQ(spotify.count("GET /images/broken.png"), step.covers) << step.atMs;
  }
  testing::internal::GetCapturedStderr();
  spotify.clearPath("/accounts/api/token");
  // The third failure at 7500 waits 8 s. The step lands exactly on 15500, which counts as waited
  // out, and the fourth refresh succeeds.
  clock.advance(8000);
  remote->getPlayerState();
  EXPECT_EQ(spotify.count("POST /accounts/api/token"), 4);
  EXPECT_EQ(settings.get("spotifyAccessToken"), spotify.validAccessToken());
}

TEST_F(SpotifyRemoteTest, AnEndlessTokenLifetimeIsTakenAsADay) {
  authorised(0);
  // The largest int64_t, in seconds. Turned into milliseconds and added to the clock it would
  // overflow, so the remote has to limit it first; the limit is 86400 s.
  spotify.setTokenLifetime(9223372036854775807LL);
  spotify.setPlayback(std::nullopt);
  auto remote = make();
  clock.advance(501);
  remote->getPlayerState();
  EXPECT_EQ(remote->tokenExpiresAt(), clock.now + 86400000LL);
  EXPECT_EQ(settings.get("spotifyTokenExpiresAt"), clock.now + 86400000LL);
  clock.advance(501);
  remote->getPlayerState();
  // The second poll finds the expiry a day away and leaves the token alone. An expiry that had
  // wrapped into the past would have brought a second refresh.
  EXPECT_EQ(spotify.count("POST /accounts/api/token"), 1);
}

// A lifetime the clock has already passed would make every poll refresh the token.
TEST_F(SpotifyRemoteTest, ATokenLifetimeOfZeroOrLessCountsAsAMinute) {
  for (int64_t lifetime : {int64_t{-5}, int64_t{0}}) {
    test::FakeSpotify service;
    Settings store;
    store.put("spotifyAccessToken", "access-0");
    store.put("spotifyRefreshToken", "refresh-0");
    service.setValidTokens("access-0", "refresh-0");
    service.setTokenLifetime(lifetime);
    service.setPlayback(std::nullopt);
    auto remote = std::make_shared<SpotifyRemote>(store, host, service.config(), clock.clock());
    testing::internal::CaptureStderr();
    clock.advance(501);
    remote->getPlayerState();  // no expiry stored: refreshed at once
    EXPECT_EQ(remote->tokenExpiresAt(), clock.now + 60000) << lifetime;
    // Polls once a second: the next refresh comes once half the minute has passed.
    for (int second = 1; second <= 29; ++second) {
      clock.advance(1000);
      remote->getPlayerState();
    }
    EXPECT_EQ(service.count("POST /accounts/api/token"), 1) << lifetime;
    // The loop has used 29000 ms, and this step makes it 30001, leaving 29999 of the 60000. The
    // five-minute margin cannot apply to so short a lifetime: it would be due at every poll, and
    // the count would not stay at 1 through the loop.
    clock.advance(1001);
    remote->getPlayerState();
    EXPECT_EQ(service.count("POST /accounts/api/token"), 2) << lifetime;
    testing::internal::GetCapturedStderr();
  }
}

// A service that holds its answers: the poll gives the error record at the request's deadline, so the
// remotes see that nothing answers instead of the last song playing on; a command ends there too.
TEST_F(SpotifyRemoteTest, AServiceThatDoesNotAnswerGivesTheErrorRecordAtTheDeadline) {
  authorised(hoursAhead(1));
  spotify.addTrack(test::sampleTrack());
  spotify.setPlayback(test::samplePlayback());
  SpotifyConfig config = spotify.config();
  // This deadline runs in real time, not on the manual clock, so it is kept short for the test to
  // wait it out.
  config.requestTimeoutMs = 300;
  auto remote = std::make_shared<SpotifyRemote>(settings, host, config, clock.clock());
  clock.advance(501);
  // A song has to be held first, or the error record below would not prove that it replaces one.
  ASSERT_EQ(remote->getPlayerState()->at("title"), "Song");
  spotify.stallPath("/v1/me/player");
  spotify.stallPath("/v1/me/player/next");
  clock.advance(501);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto record = remote->getPlayerState();
  remote->next();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  // Lets the held requests go before the checks, so that they do not stay open for the service's
  // full minute.
  spotify.releaseStalled();
  EXPECT_EQ(record->at("artist"), "Spotify");
  EXPECT_EQ(record->at("title"), "The service did not answer (Spotify Web API: Timeout was reached)");
  EXPECT_EQ(record->at("error"), true);
  EXPECT_EQ(record->at("playerState"), 0);
  // The error record is stamped with the current time: it is a new record, not the held one with a
  // changed title.
  EXPECT_EQ(record->at("lastStateFetch"), clock.now.load());
  // Two deadlines of 300 ms take well under a second. The bound is loose for slow machines and
  // still far below what waiting for the service would take.
  EXPECT_LT(took, std::chrono::seconds(20));  // the service holds them for a minute
  EXPECT_THAT(err, HasSubstr("SpotifyRemote next: Spotify Web API: Timeout was reached"));
  // A missing answer is no refusal, so the tokens stay for the next poll.
  EXPECT_TRUE(remote->webApi().hasAccessToken());
}

// An HTTP error that arrives in time differs from a timeout: the held record stays instead of
// giving way to an error record. The three requests are the good poll, the failed one and a repeat
// made without any clock step.
TEST_F(SpotifyRemoteTest, OtherFailuresKeepTheHeldRecordAndTryAgainNextPoll) {
  authorised(hoursAhead(1));
  spotify.addTrack(test::sampleTrack());
  spotify.setPlayback(test::samplePlayback());
  auto remote = make();
  clock.advance(501);
  auto held = remote->getPlayerState();
  spotify.failPath("/v1/me/player", 502);
  clock.advance(501);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remote->getPlayerState(), held);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("SpotifyRemote getPlayerState: Spotify Web API: HTTP 502 Scripted failure"));
  EXPECT_EQ(remote->getPlayerState(), held);
  EXPECT_EQ(spotify.count("GET /v1/me/player"), 3);  // no 500 ms rest after a failure
  EXPECT_TRUE(remote->webApi().hasAccessToken());
}

TEST_F(SpotifyRemoteTest, CommandsSendTheirRequests) {
  authorised(hoursAhead(1));
  spotify.addTrack(test::sampleTrack());
  spotify.setPlayback(test::samplePlayback());  // volume 40
  auto remote = make();
  clock.advance(501);
  // Gives the remote a held volume of 40, so that setVolume(40) below really repeats a known
  // value. The requests of this poll are then cleared from the log.
  remote->getPlayerState();
  spotify.clearRequests();
  remote->play();
  remote->pause();
  remote->next();
  remote->previous();
  remote->setRepeat(true);
  remote->setRepeat(false);
  remote->setShuffle(true);
  remote->setShuffle(false);
  remote->setVolume(40);   // as held, sent all the same: the hub compares
  remote->setVolume(150);  // clamped
  remote->setVolume(-5);
  // The space in the id checks the escaping: the uri "spotify:track:t 2" has to arrive as
  // spotify%3Atrack%3At%202.
  remote->enqueue(std::make_shared<const SpotifyTrack>(test::sampleTrack("t 2")));
  // A track of another kind and a null pointer are passed over without a request or an exception.
  // The list below shows it by what it lacks: fourteen calls, twelve requests.
  remote->enqueue(std::make_shared<const test::FakeTrack>("A", "B"));
  remote->enqueue(nullptr);
  EXPECT_EQ(routes(spotify),
            (std::vector<std::string>{"PUT /v1/me/player/play", "PUT /v1/me/player/pause", "POST /v1/me/player/next",
                                      "POST /v1/me/player/previous", "PUT /v1/me/player/repeat?state=context",
                                      "PUT /v1/me/player/repeat?state=off", "PUT /v1/me/player/shuffle?state=true",
                                      "PUT /v1/me/player/shuffle?state=false", "PUT /v1/me/player/volume?volume_percent=40",
                                      "PUT /v1/me/player/volume?volume_percent=100",
                                      "PUT /v1/me/player/volume?volume_percent=0",
                                      "POST /v1/me/player/queue?uri=spotify%3Atrack%3At%202"}));
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(SpotifyRemoteTest, RefusedCommandsOfferTheAuthorisationPageButVolumeOnlyPrints) {
  auto remote = make();
  testing::internal::CaptureStderr();
  remote->setVolume(30);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SpotifyRemote setVolume: Spotify Web API: no access token"));
  EXPECT_TRUE(host.calls().empty());

  remote->play();
  authorised(hoursAhead(1));
  spotify.setValidTokens("other", "refresh-0");
  // The first remote was made before any tokens were stored, so a second one is needed for the
  // other kind of refusal: a token is present, but the service rejects it. The page is offered
  // even though the refresh token would be accepted.
  auto second = make();
  second->searchLibrary("x");
  ASSERT_EQ(host.calls().size(), 2u);
  for (const auto& call : host.calls()) {
    // The match stops at "&state=", since what follows differs from call to call. The redirect
    // address and the scopes have to arrive percent-encoded.
    EXPECT_THAT(call, HasSubstr("browseTo:" + spotify.baseUrl() + "/accounts/authorize?client_id="
                                + test::FakeSpotify::kClientId + "&response_type=code&redirect_uri="
                                  "http%3A%2F%2F127.0.0.1%3A6123%2Fapi%2Fspotify%2F&scope=user-read-currently-playing"
                                  "%20user-read-playback-state%20user-modify-playback-state%20app-remote-control&state="));
  }
  EXPECT_NE(host.calls()[0], host.calls()[1]);  // a fresh state for every request
}

TEST_F(SpotifyRemoteTest, SearchGivesTracksInTheServiceOrderAndNoCollectionOnFailure) {
  authorised(hoursAhead(1));
  spotify.setSearchResults({test::sampleTrack("a", "First"), test::sampleTrack("b", "Second")});
  auto remote = make();
  auto found = remote->searchLibrary("some words");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]->getTitle(), "First");
  EXPECT_EQ((*found)[1]->getArtist(), "Ann");
  EXPECT_EQ(spotify.requests().back().parameters.at("q"), "some words");
  EXPECT_EQ(spotify.requests().back().parameters.at("type"), "track");

  spotify.failPath("/v1/search", 500);
  testing::internal::CaptureStderr();
  // A failed search gives no value at all, which a caller can tell from a search that found
  // nothing. A 500 is not a refusal either, so no authorisation page is offered.
  EXPECT_FALSE(remote->searchLibrary("x").has_value());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SpotifyRemote searchLibrary: "));
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(SpotifyRemoteTest, ArtworkIsTheAlbumsFirstImageScaledAndCached) {
  authorised(hoursAhead(1));
  Json track = test::sampleTrack();
  // The second address lies outside the fake service; the cover can only come from the first
  // entry.
  track["album"]["images"] = Json::array({{{"url", spotify.baseUrl() + "/images/a.png"}}, {{"url", "http://x/b.png"}}});
  spotify.addTrack(track);
  spotify.setImage("a.png", test::pngBytes(640, 640));
  spotify.setPlayback(test::samplePlayback());
  auto remote = make();
  // Before the first poll there is no track and so no cover to ask for.
  EXPECT_EQ(remote->getArtwork(), nullptr);
  clock.advance(501);
  remote->getPlayerState();
  auto art = remote->getArtwork();
  ASSERT_TRUE(art);
  EXPECT_EQ(art->size(), QSize(256, 256));
  // The second call has to return the same image without another fetch, which the count of 1
  // confirms.
  EXPECT_EQ(remote->getArtwork(), art);
  EXPECT_EQ(spotify.count("GET /images/a.png"), 1);

  // The track keeps its id but loses its images. As every poll with an id looks the track up
  // again, the change arrives, and the cached cover must not outlive it.
  track["album"]["images"] = Json::array();
  spotify.addTrack(track);
  clock.advance(501);
  EXPECT_FALSE(remote->getPlayerState()->contains("artwork"));
  EXPECT_EQ(remote->getArtwork(), nullptr);
}

}  // namespace
}  // namespace brelvox
