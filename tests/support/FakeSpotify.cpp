/*
 * Answers HTTP requests from scripted state that the test sets through the public methods. A
 * request enters through handle, which records it, holds it while its path is stalled, applies a
 * scripted failure if there is one, and otherwise passes it on by path. The sign-in flow links the
 * routes: authorize stores a code, token trades that code for tokens, and api accepts only the
 * current access token. Test threads and server handlers share this state under mutex_, which
 * handle keeps locked while the route methods run, so these must not call the public methods that
 * lock it again.
 */
#include "support/FakeSpotify.h"

#include <algorithm>
#include <chrono>

#include <QBuffer>
#include <QImage>

#include "platform/net/HttpClient.h"

namespace brelvox::test {

namespace {

void answerJson(HttpServerResponse& response, int status, const Json& body) {
  response.setStatus(status);
  response.setContentType("application/json");
  response.write(body.dump());
}

// The Web API's error shape, an object nested under "error"; accountsError has plain strings at
// the top level instead.
void apiError(HttpServerResponse& response, int status, const std::string& message) {
  answerJson(response, status, Json{{"error", {{"status", status}, {"message", message}}}});
}

void accountsError(HttpServerResponse& response, int status, const std::string& error, const std::string& description) {
  answerJson(response, status, Json{{"error", error}, {"error_description", description}});
}

// An absent parameter reads as an empty string, so callers cannot tell it from an empty one.
std::string parameter(const FakeSpotify::Request& request, const std::string& name) {
  auto it = request.parameters.find(name);
  return it == request.parameters.end() ? std::string() : it->second;
}

}  // namespace

FakeSpotify::FakeSpotify() {
  // The accounts service takes form bodies (code exchange, token refresh).
  server_.mount(
      "/*", [this](const HttpServerRequest& request, HttpServerResponse& response) { handle(request, response); },
      64 * 1024);
  // Starts last, since handlers may run from here on and use the other members.
  server_.start();
}

FakeSpotify::~FakeSpotify() {
  // Comes before the stop, as a stalled handler would otherwise stay in its wait for up to 60
  // seconds.
  releaseStalled();
  // server_ is declared first and so destroyed last; without this stop it would still be running
  // while the mutex and the maps that handlers use are destroyed.
  server_.stop();
}

std::string FakeSpotify::baseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

SpotifyConfig FakeSpotify::config() const {
  SpotifyConfig config;
  config.accountsUrl = baseUrl() + "/accounts";
  config.apiUrl = baseUrl() + "/v1";
  config.clientId = kClientId;
  config.clientSecret = kClientSecret;
  return config;
}

void FakeSpotify::acceptCode(const std::string& code) {
  std::lock_guard lock(mutex_);
  acceptedCodes_.push_back(code);
}

void FakeSpotify::setTokenLifetime(int64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void FakeSpotify::rotateRefreshTokenTo(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  rotatedRefreshToken_ = std::move(token);
}

// An empty access token makes api refuse all requests, and an empty refresh token makes token
// refuse all refreshes.
void FakeSpotify::setValidTokens(const std::string& accessToken, const std::string& refreshToken) {
  std::lock_guard lock(mutex_);
  accessToken_ = accessToken;
  refreshToken_ = refreshToken;
}

std::string FakeSpotify::validAccessToken() const {
  std::lock_guard lock(mutex_);
  return accessToken_;
}

std::string FakeSpotify::validRefreshToken() const {
  std::lock_guard lock(mutex_);
  return refreshToken_;
}

void FakeSpotify::setPlayback(std::optional<Json> playback) {
  std::lock_guard lock(mutex_);
  playback_ = std::move(playback);
}

// Throws when the track has no string "id"; a track with a known id replaces the earlier one.
void FakeSpotify::addTrack(const Json& track) {
  std::lock_guard lock(mutex_);
  tracks_[track.at("id").get<std::string>()] = track;
}

void FakeSpotify::setSearchResults(std::vector<Json> tracks) {
  std::lock_guard lock(mutex_);
  searchResults_ = std::move(tracks);
}

void FakeSpotify::setImage(const std::string& name, QByteArray bytes) {
  std::lock_guard lock(mutex_);
  images_[name] = std::move(bytes);
}

// The path is matched whole and without the method: a failure for "/v1/me/player" leaves
// "/v1/me/player/play" alone. A second call for the same path replaces the first.
void FakeSpotify::failPath(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mutex_);
  failures_[path] = Failure{status, std::move(headers)};
}

void FakeSpotify::clearPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  failures_.erase(path);
}

void FakeSpotify::stallPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  stalled_.insert(path);
}

// Releases all stalled paths at once; the waiting handlers wake and check their own path again.
void FakeSpotify::releaseStalled() {
  std::lock_guard lock(mutex_);
  stalled_.clear();
  released_.notify_all();
}

void FakeSpotify::setConsent(bool allow) {
  std::lock_guard lock(mutex_);
  consent_ = allow;
}

std::vector<FakeSpotify::Request> FakeSpotify::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts stalled and failed requests too, since they are recorded before either is decided.
int FakeSpotify::count(const std::string& methodAndPath) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : requests_) n += (r.method + " " + r.path) == methodAndPath;
  return n;
}

void FakeSpotify::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Call with mutex_ held. The new token replaces the old one, which api refuses from then on.
std::string FakeSpotify::issueAccessToken() {
  accessToken_ = "access-" + std::to_string(++issued_);
  return accessToken_;
}

void FakeSpotify::handle(const HttpServerRequest& http, HttpServerResponse& response) {
  Request request{http.method, http.path, http.queryString, {}, http.header("Authorization").value_or("")};
  for (auto& [name, value] : http::parseQuery(http.method == "POST" && http.path == "/accounts/api/token" ? http.body
                                                                                                         : http.queryString))
    request.parameters[name] = value;
  std::unique_lock lock(mutex_);
  // Recorded before the wait, so a test can see that a stalled request has arrived. The wait gives
  // up the mutex, which lets the test call releaseStalled; after 60 seconds the request goes on
  // even if still stalled.
  requests_.push_back(request);
  // A handler of the server's pool waits; the client's deadline is what the test looks at.
  released_.wait_for(lock, std::chrono::seconds(60), [&] { return stalled_.count(request.path) == 0; });
  // Looked up after the wait, so a failure set during a stall still applies. It comes before the
  // routes and their credential checks.
  if (auto failure = failures_.find(request.path); failure != failures_.end()) {
    for (const auto& [name, value] : failure->second.headers) response.setHeader(name, value);
    apiError(response, failure->second.status, "Scripted failure");
    return;
  }
  if (request.path == "/accounts/authorize") {
    authorize(request, response);
  } else if (request.path == "/accounts/api/token") {
    token(request, response);
  } else if (request.path.rfind("/images/", 0) == 0) {
    // 8 is the length of "/images/": "/images/a.png" looks up "a.png".
    auto image = images_.find(request.path.substr(8));
    if (image == images_.end()) {
      response.sendError(404);
      return;
    }
    response.setContentType("image/png");
    response.write(image->second.toStdString());
  } else if (request.path.rfind("/v1/", 0) == 0) {
    api(request, response);
  } else {
    response.sendError(404);
  }
}

// The user allows access at once: the browser is sent back to the redirect address with a new code.
void FakeSpotify::authorize(const Request& request, HttpServerResponse& response) {
  if (parameter(request, "client_id") != kClientId || parameter(request, "response_type") != "code" ||
      parameter(request, "redirect_uri").empty()) {
    response.sendError(400, "INVALID_CLIENT");
    return;
  }
  if (!consent_) {
    response.sendRedirect(parameter(request, "redirect_uri") + "?" +
                          HttpClient::formEncode({{"error", "access_denied"}, {"state", parameter(request, "state")}}));
    return;
  }
  std::string code = "code-" + std::to_string(acceptedCodes_.size() + 1);
  acceptedCodes_.push_back(code);
  response.sendRedirect(parameter(request, "redirect_uri") + "?" +
                        HttpClient::formEncode({{"code", code}, {"state", parameter(request, "state")}}));
}

void FakeSpotify::token(const Request& request, HttpServerResponse& response) {
  if (request.method != "POST") {
    response.sendError(405);
    return;
  }
  // Dropping 15 characters, the length of "Authorization: ", leaves the bare value to compare with
  // the request's header.
  if (request.authorization != HttpClient::basicAuthorization(kClientId, kClientSecret).substr(15)) {
    accountsError(response, 401, "invalid_client", "Invalid client");
    return;
  }
  const std::string grant = parameter(request, "grant_type");
  if (grant == "authorization_code") {
    auto code = std::find(acceptedCodes_.begin(), acceptedCodes_.end(), parameter(request, "code"));
    if (code == acceptedCodes_.end() || parameter(request, "redirect_uri") != SpotifyConfig::kRedirectUri) {
      accountsError(response, 400, "invalid_grant", "Invalid authorization code");
      return;
    }
    // Removed only once both checks have passed, so a wrong redirect address does not use up the
    // code.
    acceptedCodes_.erase(code);
    // Must run before issueAccessToken raises issued_: from 0, this gives "refresh-1" and the call
    // below "access-1".
    refreshToken_ = "refresh-" + std::to_string(issued_ + 1);
    answerJson(response, 200,
               Json{{"access_token", issueAccessToken()}, {"token_type", "Bearer"}, {"expires_in", lifetime_},
                    {"refresh_token", refreshToken_}, {"scope", "user-read-playback-state"}});
  } else if (grant == "refresh_token") {
    // Without the empty check, a request lacking the parameter would match while no refresh token
    // has been set.
    if (refreshToken_.empty() || parameter(request, "refresh_token") != refreshToken_) {
      accountsError(response, 400, "invalid_grant", "Invalid refresh token");
      return;
    }
    Json answer{{"access_token", issueAccessToken()}, {"token_type", "Bearer"}, {"expires_in", lifetime_}};
    // The token is stored as well as sent, so the next refresh must use it. The setting stays, and
    // later refreshes name the same token again.
    if (rotatedRefreshToken_) answer["refresh_token"] = refreshToken_ = *rotatedRefreshToken_;
    answerJson(response, 200, answer);
  } else {
    accountsError(response, 400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
  }
}

void FakeSpotify::api(const Request& request, HttpServerResponse& response) {
  // Without the empty check, a bare "Bearer " would pass before a token is issued.
  if (accessToken_.empty() || request.authorization != "Bearer " + accessToken_) {
    apiError(response, 401, "The access token expired");
    return;
  }
  // Cuts "/v1" but keeps the slash: "/v1/me/player" becomes "GET /me/player".
  const std::string route = request.method + " " + request.path.substr(3);
  if (route == "GET /me/player") {
    if (!playback_) {
      response.setStatus(204);
      return;
    }
    answerJson(response, 200, *playback_);
  } else if (request.method == "GET" && request.path.rfind("/v1/tracks/", 0) == 0) {
    // 11 is the length of "/v1/tracks/", so the rest is the id.
    auto track = tracks_.find(request.path.substr(11));
    if (track == tracks_.end()) {
      apiError(response, 400, "Invalid base62 id");
      return;
    }
    answerJson(response, 200, track->second);
  } else if (route == "GET /search") {
    // The query is not looked at; tests check it through requests().
    answerJson(response, 200, Json{{"tracks", {{"items", searchResults_}, {"limit", 20}, {"offset", 0}}}});
  } else if (route == "PUT /me/player/play" || route == "PUT /me/player/pause" || route == "POST /me/player/next" ||
             route == "POST /me/player/previous" || route == "PUT /me/player/volume" ||
             route == "PUT /me/player/repeat" || route == "PUT /me/player/shuffle" || route == "POST /me/player/queue") {
    // Commands leave playback_ as it is; a test that wants their effect calls setPlayback.
    response.setStatus(204);
  } else {
    apiError(response, 404, "Service not found");
  }
}

}  // namespace brelvox::test
