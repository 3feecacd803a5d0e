/*
 * Sends raw HTTP requests to a running web server and checks status, headers and body of the
 * replies along with the calls made on the app. Most tests plant a state with setLastState(),
 * request a path and compare the body with that state as JSON. The server, its port and the app
 * that records calls come from the fixture. Further tests cover the Spotify landing page,
 * switching the server off and on, and a start that fails.
 */
#include "WebServerFixture.h"
#include "api/spotify/SpotifyLanding.h"

namespace brelvox::test {
namespace {

using ApiServletTest = WebServerFixture;

TEST_F(ApiServletTest, TransportPathsCommandTheHubAndAnswerTheLastState) {
  Json state = sampleState();
  server.setLastState(std::make_shared<const Json>(state));
  // The servlet ends the JSON with a newline, which also counts towards the content length checked
  // for HEAD below.
  const std::string expectedBody = state.dump() + "\n";
  struct Case {
    const char* target;
    std::vector<std::string> calls;
  };
  // A command needs the exact lower-case path with its closing slash: /api/next and /api/PLAY/
  // command nothing, yet still answer 200 with the state. A query string does not disturb the
  // match.
  const Case cases[] = {
      {"/api/play/", {"play"}},         {"/api/pause/", {"pause"}}, {"/api/next/", {"next"}},
      {"/api/previous/", {"previous"}}, {"/api/next", {}},          {"/api/PLAY/", {}},
      {"/api/", {}},                    {"/api", {}},               {"/api/play/?x=1", {"play"}},
  };
  for (const auto& c : cases) {
    app.clearCalls();
    auto reply = rawGet(port, c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), "text/javascript;charset=iso-8859-1") << c.target;
    EXPECT_EQ(reply.body, expectedBody) << c.target;
    EXPECT_EQ(app.calls(), c.calls) << c.target;
  }
  app.clearCalls();
  auto post = rawHttp(port, "POST", "/api/play/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  auto head = rawHttp(port, "HEAD", "/api/next/");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that a GET would send, while its own body stays empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(expectedBody.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(app.calls().empty()) << "neither POST nor HEAD commands";
}

TEST_F(ApiServletTest, TransportPathsFollowTheRemoteTransportControlSwitch) {
  server.setLastState(std::make_shared<const Json>(sampleState()));
  const std::string expectedBody = sampleState().dump() + "\n";
  app.settings().put("remoteTransportControl", false);
  for (const char* target : {"/api/play/", "/api/pause/", "/api/next/", "/api/previous/"}) {
    auto reply = rawGet(port, target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, expectedBody) << target << ": the state is still answered";
  }
  EXPECT_TRUE(app.calls().empty());
  // The switch is read again for a later request: the same running server obeys the new value
  // without a restart.
  app.settings().put("remoteTransportControl", true);
  rawGet(port, "/api/next/");
  EXPECT_EQ(app.calls(), std::vector<std::string>{"next"});
}

TEST_F(ApiServletTest, AnswersTheStateAsItWasBeforeTheCommand) {
  Json before = sampleState("Before");
  server.setLastState(std::make_shared<const Json>(before));
  // A poll pass that lands the moment the command is given must not show in the answer.
  app.afterCall = [&](const std::string&) { server.setLastState(std::make_shared<const Json>(sampleState("After"))); };
  // The reply can hold "Before" only if the servlet takes hold of the state ahead of giving the
  // command.
  auto reply = rawGet(port, "/api/next/");
  EXPECT_EQ(Json::parse(reply.body)["artist"], "Before");
  EXPECT_EQ(app.calls(), std::vector<std::string>{"next"});
}

TEST_F(ApiServletTest, BeforeTheFirstPollAnswersAnEmptyBodyButStillCommands) {
  auto reply = rawGet(port, "/api/play/");
  EXPECT_EQ(reply.status, 200);
  // With no state to show, even the closing newline is left out.
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(app.calls(), std::vector<std::string>{"play"});
}

TEST_F(ApiServletTest, TextPastLatin1SurvivesTheDeclaredEncoding) {
  Json state = sampleState("Bj\xc3\xb6rk \xe6\x9d\xb1\xe4\xba\xac");  // Björk 東京
  // 0xff cannot occur in UTF-8. It must come back as the replacement character U+FFFD, bytes ef bf
  // bd, and not make the whole answer fail.
  state["title"] = std::string("bad \xff byte");
  server.setLastState(std::make_shared<const Json>(state));
  auto reply = rawGet(port, "/api/");
  ASSERT_EQ(reply.status, 200);
  // ASCII bytes mean the same in the declared iso-8859-1 and in UTF-8, so a client may read the
  // body either way. Characters beyond ASCII have to travel as JSON escapes, which the parser
  // turns back.
  for (unsigned char c : reply.body) ASSERT_LT(c, 0x80) << "the body is plain ASCII";
  Json back = Json::parse(reply.body);
  EXPECT_EQ(back["artist"], "Bj\xc3\xb6rk \xe6\x9d\xb1\xe4\xba\xac");
  EXPECT_EQ(back["title"], "bad \xef\xbf\xbd byte");
}

TEST_F(ApiServletTest, SpotifyLandingAnswersThePageAndHandsTheCodeOnlyToTheSpotifyBackend) {
  const std::string notSelected = spotify::landingPage(spotify::LandingOutcome::NotSelected) + "\n";
  const std::string failed = spotify::landingPage(spotify::LandingOutcome::ServiceFailed) + "\n";
  std::vector<std::optional<std::string>> received, states;
  bool isSpotify = false;
  bool failing = false;
  auto lookup = [&](const PlayerPtr& player) -> WebServer::AccessCodeTarget {
    EXPECT_EQ(player, app.player);
    // An empty target tells the server that the current player takes no access code, and it
    // answers with the NotSelected page.
    if (!isSpotify) return {};
    return [&](const std::optional<std::string>& code, const std::optional<std::string>& state) {
      received.push_back(code);
      states.push_back(state);
      if (failing) throw std::runtime_error("exchange failed");
      return std::string("the backend's page");
    };
  };
  struct Case {
    bool lookupSet, spotify, fails;
    const char* target;
    std::vector<std::optional<std::string>> received;
    std::string page;
  };
  // In the third case %62 decodes to b and + to a space, so a%62c+d arrives as "abc d". A request
  // without a code hands over nullopt, not an empty string. In the last case the code x is
  // received before the target throws, and the ServiceFailed page is shown, still with status 200.
  const Case cases[] = {
      {false, false, false, "/api/spotify/?code=abc", {}, notSelected},
      {true, false, false, "/api/spotify/?code=abc", {}, notSelected},
      {true, true, false, "/api/spotify/?code=a%62c+d&state=s1", {"abc d"}, "the backend's page\n"},
      {true, true, false, "/api/spotify/", {std::nullopt}, "the backend's page\n"},
      {true, true, true, "/api/spotify/?code=x", {"x"}, failed},
  };
  for (const auto& c : cases) {
    received.clear();
    states.clear();
    isSpotify = c.spotify;
    failing = c.fails;
    // With no lookup set at all, the answer is the same as for a player that is not Spotify.
    server.setAccessCodeLookup(c.lookupSet ? WebServer::AccessCodeLookup(lookup) : WebServer::AccessCodeLookup());
    auto reply = rawGet(port, c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), "text/html;charset=iso-8859-1");
    EXPECT_EQ(reply.body, c.page) << c.target;
    EXPECT_EQ(received, c.received) << c.target;
    if (std::string(c.target).find("state=s1") != std::string::npos) {
      EXPECT_EQ(states, std::vector<std::optional<std::string>>{"s1"});
    }
  }
  EXPECT_TRUE(app.calls().empty());
}

TEST_F(ApiServletTest, SwitchingOffAndOnServesTheSamePathsOnTheSamePort) {
  server.setLastState(std::make_shared<const Json>(sampleState()));
  server.setState(true);  // already on: nothing changes
  EXPECT_EQ(server.port(), port);
  server.setState(false);
  EXPECT_FALSE(server.isRunning());
  // rawGet() gives status 0 here because no server answers on the port.
  EXPECT_EQ(rawGet(port, "/api/").status, 0);
  server.setState(true);
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(rawGet(port, "/api/").status, 200);
  EXPECT_EQ(rawGet(port, "/index.html").status, 200);
}

TEST_F(ApiServletTest, AStartThatFailsIsReportedAndLeavesTheProgramRunning) {
  // This server asks for the port the fixture's server already holds, so it cannot listen there.
  // setState() must not let that failure out as an exception.
  WebServer second(app, port);
  EXPECT_NO_THROW(second.setState(true));
  EXPECT_FALSE(second.isRunning());
  EXPECT_EQ(rawGet(port, "/api/").status, 200);  // the first one still answers
}

}  // namespace
}  // namespace brelvox::test
