// The authorisation redirect through the web server's landing path, wired as the application wires it.
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "api/spotify/SpotifyRemote.h"
#include "api/spotify/SpotifyTestSupport.h"
#include "app/web/WebServer.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

// Serves both as the web server's application and as the backend's host, so the offered page lands
// in the same calls() list and the server finds the player that the test put in current.
class LandingApplication : public test::FakeApplication {
 public:
  PlayerPtr currentPlayer() const override { return current; }
  PlayerPtr current;
};

class SpotifyLanding : public testing::Test {
 protected:
  // The lookup is installed before the server is switched on, so the first request already finds
  // it.
  SpotifyLanding() {
    server.setAccessCodeLookup(SpotifyRemote::accessCodeTargetFor);
    server.setState(true);
  }
  // Runs before the members are destroyed. They go in reverse order, remote first, so the server
  // has to stop here while the backend it may call still exists.
  ~SpotifyLanding() override { server.setState(false); }

  test::SpotifyManualClock clock;
  test::FakeSpotify spotify;
  Settings settings;
  LandingApplication app;
  // Port 0 lets the system pick a free port, read back with server.port().
  WebServer server{app, 0};
  // Declared last because it is built from settings, app, spotify and clock.
  std::shared_ptr<SpotifyRemote> remote = std::make_shared<SpotifyRemote>(settings, app, spotify.config(), clock.clock());
};

TEST_F(SpotifyLanding, TheWebServersLandingPathHandsTheCodeToTheCurrentSpotifyBackend) {
  app.current = remote;

  remote->doAuth();
  ASSERT_EQ(app.calls().size(), 1u);
  QUrl page(QString::fromStdString(app.calls()[0].substr(9)));
  auto consent = test::rawGet(page.port(), page.path().toStdString() + "?" + page.query(QUrl::FullyEncoded).toStdString());
  ASSERT_EQ(consent.status, 302);
  // The browser lands on this program's own server (here on its test port instead of 6123).
  QUrl landing(QString::fromStdString(consent.header("location")));
  auto reply = test::rawGet(server.port(), landing.path().toStdString() + "?" + landing.query(QUrl::FullyEncoded).toStdString());
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("Spotify Authorized!"), std::string::npos);
  EXPECT_EQ(settings.get("spotifyAccessToken"), "access-1");
  EXPECT_EQ(settings.get("spotifyRefreshToken"), "refresh-1");
}

// What the browser shows for each way the redirect can land.
TEST_F(SpotifyLanding, ThePageSaysWhatBecameOfTheRedirect) {
  // The state of a request the backend offers: its page answers with a code and that state.
  auto offer = [&] {
    remote->doAuth();
    QUrl page(QString::fromStdString(app.calls().back().substr(9)));
    // The page is not fetched: the state is read from the offered address, and the codes come from
    // the table.
    QUrlQuery query(page);
    return query.queryItemValue("state", QUrl::FullyEncoded).toStdString();
  };
  struct Case {
    const char* name;
    bool spotifySelected;
    bool offered;
    std::string query;  // after the request's state ("S")
    const char* line;
  };
  spotify.acceptCode("good");
  // The rows share one settings object, so "authorised" has to stay last: the rows before it check
  // that no token is stored.
  const Case cases[] = {
      {"foreign player", false, true, "code=good&state=S", "Spotify is not the selected player in Brelvox"},
      {"forged state", true, true, "code=good&state=forged", "does not answer the authorization Brelvox last asked for"},
      {"nothing asked", true, false, "code=good&state=S", "does not answer the authorization Brelvox last asked for"},
      {"declined", true, true, "error=access_denied&state=S", "Access was not granted in Spotify"},
      {"refused code", true, true, "code=stale&state=S", "Spotify refused the authorization code"},
      {"authorised", true, true, "code=good&state=S", "Spotify has been authorized for Brelvox!"},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // An empty player stands for any selection that is not Spotify.
    app.current = c.spotifySelected ? PlayerPtr(remote) : PlayerPtr();
    std::string query = c.query;
    const std::string state = c.offered ? offer() : std::string("unasked");
    // Replaces only the letter after "state=", which is 6 characters long: in "code=good&state=S"
    // the match is at 10 and the S at 16. "state=forged" has no such match and goes out as
    // written.
    if (auto at = query.find("state=S"); at != std::string::npos) query.replace(at + 6, 1, state);
    auto reply = test::rawGet(server.port(), "/api/spotify/?" + query);
    // Refusals are answered with 200 as well; only the text of the page tells the outcomes apart.
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_NE(reply.body.find(c.line), std::string::npos) << c.name << ": " << reply.body;
    const bool authorised = std::string(c.name) == "authorised";
    EXPECT_EQ(reply.body.find("Spotify Authorized!") != std::string::npos, authorised) << c.name;
    EXPECT_EQ(settings.has("spotifyAccessToken"), authorised) << c.name;
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace brelvox
