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

class LandingApplication : public test::FakeApplication {
 public:
  PlayerPtr currentPlayer() const override { return current; }
  PlayerPtr current;
};

TEST(SpotifyLanding, TheWebServersLandingPathHandsTheCodeToTheCurrentSpotifyBackend) {
  test::SpotifyManualClock clock;
  test::FakeSpotify spotify;
  Settings settings;
  LandingApplication app;
  WebServer server(app, 0);
  server.setAccessCodeLookup(SpotifyRemote::accessCodeTargetFor);
  server.setState(true);
  auto remote = std::make_shared<SpotifyRemote>(settings, app, spotify.config(), clock.clock());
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
  server.setState(false);
}

}  // namespace
}  // namespace brelvox
