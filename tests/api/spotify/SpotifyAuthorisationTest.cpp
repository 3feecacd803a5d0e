/*
 * Exercises Spotify's authorisation code flow against a fake service reached over HTTP. play()
 * without a token, or doAuth(), gives the host an address to browse to; followAuthorisationPage()
 * requests it and reads the redirect; receiveAccessCode() takes the code and state from there and
 * exchanges the code for tokens kept in the settings. The state ties an answer to the request that
 * was offered, so a code counts only after an offer. Time comes from a clock that the tests
 * advance themselves.
 */
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/spotify/SpotifyRemote.h"
#include "api/spotify/SpotifyTestSupport.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using testing::HasSubstr;
using testing::Not;

class SpotifyAuthorisationTest : public test::SpotifyFixture {
 protected:
  // The address the URL dialog was asked to show.
  std::string offeredAddress() {
    auto calls = host.calls();
    EXPECT_FALSE(calls.empty());
    // The expectation above records a failure but does not stop the function, and back() on an
    // empty vector is undefined.
    if (calls.empty()) return {};
    EXPECT_EQ(calls.back().rfind("browseTo:", 0), 0u);
    // Drops the 9 characters of "browseTo:". Only the latest host call is looked at, so this has
    // to be read right after the page was offered.
    return calls.back().substr(9);
  }
  // The user allows access: the service's page sends the browser to the redirect address.
  QUrlQuery followAuthorisationPage(const std::string& address) {
    QUrl page(QString::fromStdString(address));
    // Path and query are sent in their encoded form, so the escapes in the offered address
    // survive. The 302 itself is the result wanted: its location header holds the answer, and
    // nothing has to listen at the redirect address.
    auto reply = test::rawGet(page.port(), page.path(QUrl::FullyEncoded).toStdString() + "?" + page.query(QUrl::FullyEncoded).toStdString());
    EXPECT_EQ(reply.status, 302);
    QUrl landing(QString::fromStdString(reply.header("location")));
    EXPECT_EQ(landing.toString(QUrl::RemoveQuery).toStdString(), SpotifyConfig::kRedirectUri);
    return QUrlQuery(landing);
  }
  static std::string item(const QUrlQuery& query, const char* name) {
    // Decodes the percent escapes, as the backend is given the plain code and state and not their
    // form in the URL.
    return query.queryItemValue(name, QUrl::FullyDecoded).toStdString();
  }
};

TEST_F(SpotifyAuthorisationTest, CodeFromTheRedirectIsExchangedAndStoredAndTheNextPollUsesIt) {
  spotify.setTokenLifetime(3600);
  auto remote = make();
  testing::internal::CaptureStderr();
  remote->play();  // refused without a token: the authorisation page is offered
  QUrlQuery landing = followAuthorisationPage(offeredAddress());
  // This gives a callable for the code and state, so whoever receives the redirect need not know
  // the backend's type.
  auto target = SpotifyRemote::accessCodeTargetFor(remote);
  ASSERT_TRUE(target);
  target(item(landing, "code"), item(landing, "state"));

  EXPECT_EQ(settings.get("spotifyAccessToken"), "access-1");
  EXPECT_EQ(settings.get("spotifyRefreshToken"), "refresh-1");
  // The lifetime is given in seconds and the expiry kept in milliseconds: 3600 s is 3600000 ms
  // after the clock's present time. The test's clock stands still in between, so the sum is exact.
  EXPECT_EQ(settings.get("spotifyTokenExpiresAt"), clock.now + 3600000);
  auto exchange = spotify.requests().back();
  EXPECT_EQ(exchange.parameters.at("grant_type"), "authorization_code");
  EXPECT_EQ(exchange.parameters.at("redirect_uri"), "http://127.0.0.1:6123/api/spotify/");

  // The clock moves on so that the next read asks the service again; the header of that request
  // shows that the new token is in use.
  clock.advance(501);
  EXPECT_EQ(remote->getPlayerState()->at("title"), "Not Playing");
  EXPECT_EQ(spotify.requests().back().authorization, "Bearer access-1");
  const std::string err = testing::internal::GetCapturedStderr();
  // The capture has run since before play(), so it covers the offer, the exchange and the poll.
  for (const char* secret : {"access-1", "refresh-1", test::FakeSpotify::kClientSecret})
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  EXPECT_FALSE(settings.snapshot().dump().find(test::FakeSpotify::kClientSecret) != std::string::npos);
}

TEST_F(SpotifyAuthorisationTest, CodesThatWereNotAskedForOrFailChangeNothing) {
  using spotify::LandingOutcome;
  // Tokens are stored first, so that a refused code which cleared or replaced them would show up
  // in the comparison with before.
  authorised(hoursAhead(1));
  const Json before = settings.snapshot();
  auto remote = make();
  // The service itself would accept this code, so its refusal below has to come from the backend.
  spotify.acceptCode("planted");
  testing::internal::CaptureStderr();
  // No authorisation was offered: someone else's code.
  EXPECT_EQ(remote->receiveAccessCode("planted"), LandingOutcome::ForeignState);
  EXPECT_EQ(remote->receiveAccessCode(std::nullopt), LandingOutcome::ForeignState);
  remote->doAuth();
  QUrlQuery landing = followAuthorisationPage(offeredAddress());
  // A wrong or missing state does not use up the request: the right one is still accepted further
  // down.
  EXPECT_EQ(remote->receiveAccessCode(item(landing, "code"), std::string("forged")), LandingOutcome::ForeignState);
  EXPECT_EQ(remote->receiveAccessCode(item(landing, "code")), LandingOutcome::ForeignState);  // no state
  // The state matches here, so the code does go to the service, which refuses it. The request
  // stays open after that as well.
  EXPECT_EQ(remote->receiveAccessCode("unknown-code", item(landing, "state")), LandingOutcome::RefusedCode);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("SpotifyRemote receiveAccessCode: no authorisation was requested; the code is refused"));
  EXPECT_THAT(err, HasSubstr("SpotifyRemote receiveAccessCode: the authorisation state is missing or does not match"));
  EXPECT_THAT(err, HasSubstr("SpotifyRemote receiveAccessCode: Spotify accounts service: HTTP 400 invalid_grant: "
                             "Invalid authorization code"));
  EXPECT_EQ(settings.snapshot(), before);
  // Of the five attempts so far only the one with the matching state reached the service; the
  // other four were turned away before it.
  EXPECT_EQ(spotify.count("POST /accounts/api/token"), 1);

  EXPECT_EQ(remote->receiveAccessCode(item(landing, "code"), item(landing, "state")), LandingOutcome::Authorised);
  EXPECT_EQ(settings.get("spotifyAccessToken"), "access-1");
  // The request is used up: the same code again is refused before the service is asked.
  EXPECT_EQ(remote->receiveAccessCode(item(landing, "code"), item(landing, "state")), LandingOutcome::ForeignState);
  EXPECT_EQ(spotify.count("POST /accounts/api/token"), 2);
}

TEST_F(SpotifyAuthorisationTest, ADeclinedConsentEndsTheRequestAndAnUnreachableServiceKeepsIt) {
  using spotify::LandingOutcome;
  auto remote = make();
  spotify.setConsent(false);
  testing::internal::CaptureStderr();
  remote->doAuth();
  QUrlQuery declined = followAuthorisationPage(offeredAddress());
  EXPECT_EQ(item(declined, "error"), "access_denied");
  // A matching state without a code means that the user said no. That ends the request, so the
  // same answer given again is foreign.
  EXPECT_EQ(remote->receiveAccessCode(std::nullopt, item(declined, "state")), LandingOutcome::Declined);
  EXPECT_EQ(remote->receiveAccessCode(std::nullopt, item(declined, "state")), LandingOutcome::ForeignState);

  spotify.setConsent(true);
  remote->doAuth();
  QUrlQuery landing = followAuthorisationPage(offeredAddress());
  // A 503 says nothing about the code, so the request is kept: the same code and state succeed
  // once the service answers again.
  spotify.failPath("/accounts/api/token", 503);
  EXPECT_EQ(remote->receiveAccessCode(item(landing, "code"), item(landing, "state")), LandingOutcome::ServiceFailed);
  spotify.clearPath("/accounts/api/token");
  EXPECT_EQ(remote->receiveAccessCode(item(landing, "code"), item(landing, "state")), LandingOutcome::Authorised);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(settings.get("spotifyAccessToken").is_null());
}

TEST_F(SpotifyAuthorisationTest, AccessCodeTargetOnlyForTheSpotifyBackend) {
  // A player of another kind and no player at all both give an empty target, so a caller can test
  // the result before using it.
  EXPECT_FALSE(SpotifyRemote::accessCodeTargetFor(std::make_shared<test::FakePlayer>()));
  EXPECT_FALSE(SpotifyRemote::accessCodeTargetFor(nullptr));
  EXPECT_TRUE(SpotifyRemote::accessCodeTargetFor(make()));
}

TEST_F(SpotifyAuthorisationTest, MissingCredentialsAreReportedWithoutOfferingThePage) {
  SpotifyConfig config = spotify.config();
  config.clientSecret.clear();
  // Made directly and not with make(), since this case needs a configuration without the secret.
  SpotifyRemote remote(settings, host, config, clock.clock());
  testing::internal::CaptureStderr();
  remote.doAuth();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("SpotifyRemote doAuth: Spotify client id and client secret are not configured"));
  EXPECT_TRUE(host.calls().empty());

  // The window shows why, not an invitation to authorise that play cannot keep; nothing is sent.
  clock.advance(501);
  auto record = remote.getPlayerState();
  EXPECT_EQ(record->at("artist"), "Spotify");
  EXPECT_EQ(record->at("title"),
            "Spotify client id and client secret are not configured: set spotifyClientId and spotifyClientSecret");
  EXPECT_EQ(record->at("error"), true);
  EXPECT_TRUE(spotify.requests().empty());

  // This has the right length and only hexadecimal digits, so the upper case alone makes it fail.
  config.clientSecret = "ABCDEF0123456789ABCDEF0123456789";
  EXPECT_THAT(config.credentialsProblem().value_or(""), HasSubstr("32 lowercase hexadecimal characters"));
  EXPECT_FALSE(spotify.config().credentialsProblem());
}

TEST_F(SpotifyAuthorisationTest, ConfigurationComesFromTheEnvironmentBeforeTheSettings) {
  settings.put("spotifyClientId", "11111111111111111111111111111111");
  settings.put("spotifyClientSecret", "22222222222222222222222222222222");
  SpotifyConfig fromSettings = SpotifyConfig::fromEnvironment(settings);
  EXPECT_EQ(fromSettings.clientId, "11111111111111111111111111111111");
  EXPECT_EQ(fromSettings.accountsUrl, "https://accounts.spotify.com");
  EXPECT_EQ(fromSettings.apiUrl, "https://api.spotify.com/v1");
  // Only the secret and the API address are set, so the client id still comes from the settings:
  // each value falls back on its own, not the configuration as a whole.
  setenv("BRELVOX_SPOTIFY_CLIENT_SECRET", "33333333333333333333333333333333", 1);
  setenv("BRELVOX_SPOTIFY_API_URL", "http://127.0.0.1:1/v1", 1);
  SpotifyConfig fromEnvironment = SpotifyConfig::fromEnvironment(settings);
  // The variables belong to the whole process, so they are removed before the checks and cannot
  // reach later tests.
  unsetenv("BRELVOX_SPOTIFY_CLIENT_SECRET");
  unsetenv("BRELVOX_SPOTIFY_API_URL");
  EXPECT_EQ(fromEnvironment.clientId, "11111111111111111111111111111111");
  EXPECT_EQ(fromEnvironment.clientSecret, "33333333333333333333333333333333");
  EXPECT_EQ(fromEnvironment.apiUrl, "http://127.0.0.1:1/v1");
  EXPECT_EQ(fromEnvironment.redirectUri, "http://127.0.0.1:6123/api/spotify/");
}

// Answers the confirmation dialog with button once it opens; keeps its title and text.
void answerConfirmation(QMessageBox::StandardButton button, std::string& title, std::string& text) {
  // Must be called before the dialog opens: a modal dialog blocks its caller, and the timer fires
  // inside the dialog's own event loop. title and text are held by reference and have to outlive
  // the timer. With no message box active, both stay as they were.
  QTimer::singleShot(10, [button, &title, &text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    box->button(button)->click();
  });
}

TEST_F(SpotifyAuthorisationTest, ConfigureAsksFirstAndCancelDoesNothing) {
  auto remote = make();
  std::string title, text;
  answerConfirmation(QMessageBox::Cancel, title, text);
  remote->configure(nullptr);
  EXPECT_EQ(title, "Configure Spotify");
  EXPECT_EQ(text, "Launch Spotify Authorization?");
  EXPECT_TRUE(host.calls().empty());

  answerConfirmation(QMessageBox::Ok, title, text);
  remote->configure(nullptr);
  // Exactly one call after both rounds: Cancel added none and Ok added the authorisation page.
  ASSERT_EQ(host.calls().size(), 1u);
  EXPECT_THAT(host.calls()[0], HasSubstr("/accounts/authorize?client_id="));
}

}  // namespace
}  // namespace brelvox
