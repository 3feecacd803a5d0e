#include "api/spotify/SpotifyLanding.h"
#include "app/Application.h"
#include "app/web/WebServer.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

void setStateContent(HttpServerResponse& response) {
  response.setContentType("text/javascript");
  response.setStatus(200);
  response.setCharacterEncoding("iso-8859-1");
}

// The body is declared iso-8859-1, so everything past ASCII goes out as \u escapes: every character
// survives and any JSON reader decodes it.
void writeState(HttpServerResponse& response, const PlayerState& state) {
  if (!state) throw std::runtime_error("no state message yet");
  response.write(compactJson(*state, true) + "\n");
}

}  // namespace

void WebServer::ApiServlet::doGet(const HttpServerRequest& request, HttpServerResponse& response) {
  if (refuseUnlessGetOrHead(request, response)) return;
  const std::optional<std::string>& path = request.pathInfo;
  log::err("Path: " + path.value_or("null"));
  Application& application = server_.application_;
  try {
    if (path == "/spotify/") {
      response.setContentType("text/html");
      response.setStatus(200);
      response.setCharacterEncoding("iso-8859-1");
      std::optional<std::string> code = request.parameter("code");
      std::optional<std::string> state = request.parameter("state");
      log::err("Spotify auth!");
      AccessCodeLookup lookup;
      {
        std::lock_guard lock(server_.stateMutex_);
        lookup = server_.accessCodeLookup_;
      }
      std::string page = spotify::landingPage(spotify::LandingOutcome::NotSelected);
      if (AccessCodeTarget target = lookup ? lookup(application.currentPlayer()) : AccessCodeTarget()) {
        log::err("Spotify Remote found!");
        try {
          page = target(code, state);
        } catch (const std::exception& e) {
          log::failure("Spotify access code", e);
          page = spotify::landingPage(spotify::LandingOutcome::ServiceFailed);
        }
      }
      response.write(page + "\n");
    } else {
      setStateContent(response);
      PlayerState before = server_.lastState();
      // Only "/play/", "/pause/", "/next/" and "/previous/" command; any other path just answers.
      // HEAD, which link checkers and prefetchers send, never commands.
      if (request.method == "GET" && path && path->size() > 2 && path->front() == '/' && path->back() == '/')
        server_.runTransportCommand(path->substr(1, path->size() - 2));
      writeState(response, before);
    }
  } catch (const std::exception& e) {
    log::failure("ApiServlet", e);
  }
}

}  // namespace brelvox
