/*
 * Sends requests to the Spotify accounts service and Web API and turns every failed one into an
 * exception of the SpotifyApiError family. Playback, queue, search and track calls all pass
 * through api, which copies the access token, checks that the endpoint is not paused, sends the
 * request and returns only successful responses. Token requests go through tokenRequest instead
 * and hand the new tokens back without storing them, so the caller must pass them to
 * setAccessToken and setRefreshToken before later requests use them. One mutex guards the tokens
 * and another the pauses, and neither is held while a request is under way.
 */
#include "api/spotify/SpotifyWebApi.h"

#include <algorithm>

namespace brelvox {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The service's error text: {"error": {"message": ...}} from the Web API, {"error": ...,
// "error_description": ...} from the accounts service, else the transport failure or the status.
std::string describe(const char* service, const HttpResponse& response) {
  if (!response.error.empty()) return std::string(service) + ": " + response.error;
  std::string text = std::string(service) + ": HTTP " + std::to_string(response.status);
  auto body = json::parse(response.body);
  // A body that is not a JSON object is no failure here: the text then ends with the status.
  if (!body || !body->is_object()) return text;
  if (const Json* error = json::find(*body, "error")) {
    if (error->is_object()) {
      if (auto message = json::getString(*error, "message"); !message.empty()) text += " " + message;
    } else if (auto code = json::readString(*error)) {
      // For example, status 400 with {"error": "invalid_grant", "error_description": "Token
      // revoked"} gives "Spotify accounts service: HTTP 400 invalid_grant: Token revoked".
      text += " " + *code;
      if (auto description = json::getString(*body, "error_description"); !description.empty())
        text += ": " + description;
    }
  }
  return text;
}

// The transport failure is tested first because there is then no answer whose status could be
// judged; status 0 marks that. A 429 from the Web API does not get this far, since api hands it to
// startPause; one from the accounts service ends as a plain SpotifyApiError and starts no pause.
[[noreturn]] void fail(const char* service, const HttpResponse& response) {
  if (!response.error.empty()) throw SpotifyNoAnswerError(0, describe(service, response));
  if (response.status == 401) throw SpotifyUnauthorizedError(401, describe(service, response));
  throw SpotifyApiError(response.status, describe(service, response));
}

// Runs on answers already accepted as successful, so the error thrown here can carry a status such
// as 200.
Json parseObject(const char* service, const HttpResponse& response) {
  auto body = json::parse(response.body);
  if (!body || !body->is_object())
    throw SpotifyApiError(response.status, std::string(service) + ": the answer is not a JSON object");
  return *body;
}

// The method and path of a request, a track's id left out: a pause is asked for per endpoint.
std::string endpointOf(const std::string& method, const std::string& pathAndQuery) {
  // Without a '?' find gives npos and substr keeps the whole text. "PUT" with
  // "/me/player/volume?volume_percent=40" becomes "PUT /me/player/volume", so a pause holds for
  // every volume, and the map of pauses does not grow with each query or track id.
  std::string path = pathAndQuery.substr(0, pathAndQuery.find('?'));
  if (path.rfind("/tracks/", 0) == 0) path = "/tracks/{id}";
  return method + " " + path;
}

// Retry-After as delta seconds; anything else (a date, garbage, nothing) gets the default pause.
int64_t retryAfterSeconds(const HttpResponse& response) {
  auto header = response.headers.find("retry-after");
  if (header == response.headers.end()) return SpotifyWebApi::kDefaultRetryAfterSeconds;
  const std::string& text = header->second;
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  // An empty or blank value leaves last at npos too, so this must return before the loop uses it
  // as a bound.
  if (first == std::string::npos) return SpotifyWebApi::kDefaultRetryAfterSeconds;
  int64_t seconds = 0;
  for (size_t i = first; i <= last; ++i) {
    if (text[i] < '0' || text[i] > '9') return SpotifyWebApi::kDefaultRetryAfterSeconds;
    // Capping after each digit keeps a long number from overflowing: "99999" runs 9, 99, 999,
    // 3600, 3600. A value of "0" is accepted and gives a pause that is over at once.
    seconds = std::min<int64_t>(seconds * 10 + (text[i] - '0'), SpotifyWebApi::kMaxRetryAfterSeconds);
  }
  return seconds;
}

const char* const kApi = "Spotify Web API";
const char* const kAccounts = "Spotify accounts service";

}  // namespace

SpotifyWebApi::SpotifyWebApi(SpotifyConfig config, std::optional<std::string> accessToken,
                             std::optional<std::string> refreshToken, long timeoutMs, Clock clock)
    : config_(std::move(config)),
      http_(timeoutMs),
      clock_(std::move(clock)),
      accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)) {}

std::string SpotifyWebApi::authorizationCodeUri(const std::string& scope, const std::string& state) const {
  return config_.accountsUrl + "/authorize?" +
         HttpClient::formEncode({{"client_id", config_.clientId},
                                 {"response_type", "code"},
                                 {"redirect_uri", config_.redirectUri},
                                 {"scope", scope},
                                 {"state", state}});
}

SpotifyTokens SpotifyWebApi::exchangeCode(const std::string& code) const {
  // OAuth requires the same redirect address here as in the authorisation request, so both take it
  // from config_.
  return tokenRequest({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", config_.redirectUri}});
}

SpotifyTokens SpotifyWebApi::refreshAccessToken() const {
  std::optional<std::string> refresh;
  {
    // Copied under the lock, so that setRefreshToken need not wait for the whole exchange with the
    // service.
    std::lock_guard lock(tokensMutex_);
    refresh = refreshToken_;
  }
  if (!refresh) throw SpotifyApiError(0, std::string(kAccounts) + ": no refresh token");
  return tokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", *refresh}});
}

SpotifyTokens SpotifyWebApi::tokenRequest(std::vector<std::pair<std::string, std::string>> fields) const {
  // Status 0 tells this apart from a refusal by the service, as nothing has been sent yet.
  if (auto problem = config_.credentialsProblem()) throw SpotifyApiError(0, *problem);
  HttpResponse response = http_.postForm(config_.accountsUrl + "/api/token", fields,
                                         {HttpClient::basicAuthorization(config_.clientId, config_.clientSecret)});
  if (!response.ok()) fail(kAccounts, response);
  Json body = parseObject(kAccounts, response);
  SpotifyTokens tokens;
  tokens.accessToken = json::getString(body, "access_token");
  if (tokens.accessToken.empty()) throw SpotifyApiError(response.status, std::string(kAccounts) + ": no access token");
  // Left absent when the answer has no such field. Passing that absent value on to setRefreshToken
  // would clear the token still held.
  if (const Json* refresh = json::find(body, "refresh_token")) tokens.refreshToken = json::readString(*refresh);
  auto expires = json::find(body, "expires_in");
  if (!expires || !json::readInt(*expires))
    throw SpotifyApiError(response.status, std::string(kAccounts) + ": no token lifetime");
  // A lifetime past a day is taken as a day: the expiry stays a time the clock can reach and refresh.
  const int64_t lifetime = *json::readInt(*expires);
  // So 0 and -5 become 60, 100000 becomes 86400, and values between, even 30, stay as they are.
  tokens.expiresInSeconds =
      lifetime <= 0 ? kShortestTokenLifetimeSeconds : std::min(lifetime, kMaxTokenLifetimeSeconds);
  return tokens;
}

// An empty optional clears the token; api then throws SpotifyUnauthorizedError without sending
// anything.
void SpotifyWebApi::setAccessToken(std::optional<std::string> token) {
  std::lock_guard lock(tokensMutex_);
  accessToken_ = std::move(token);
}

void SpotifyWebApi::setRefreshToken(std::optional<std::string> token) {
  std::lock_guard lock(tokensMutex_);
  refreshToken_ = std::move(token);
}

bool SpotifyWebApi::hasAccessToken() const {
  std::lock_guard lock(tokensMutex_);
  return accessToken_.has_value();
}

bool SpotifyWebApi::hasRefreshToken() const {
  std::lock_guard lock(tokensMutex_);
  return refreshToken_.has_value();
}

HttpResponse SpotifyWebApi::api(const std::string& method, const std::string& pathAndQuery) const {
  std::optional<std::string> token;
  {
    std::lock_guard lock(tokensMutex_);
    token = accessToken_;
  }
  // Without a token the service would refuse the request as not authorised; say so without asking it.
  if (!token) throw SpotifyUnauthorizedError(401, std::string(kApi) + ": no access token");
  const std::string endpoint = endpointOf(method, pathAndQuery);
  checkPause(endpoint);
  HttpResponse response = http_.request(method, config_.apiUrl + pathAndQuery, {}, {"Authorization: Bearer " + *token});
  // startPause does not return, so a 429 always leaves as SpotifyRateLimitedError and must be
  // caught before the general failure test below.
  if (response.error.empty() && response.status == 429) startPause(endpoint, response);
  if (!response.ok()) fail(kApi, response);
  return response;
}

void SpotifyWebApi::checkPause(const std::string& endpoint) const {
  int64_t until = 0;
  {
    std::lock_guard lock(pausesMutex_);
    auto pause = pausedUntil_.find(endpoint);
    if (pause == pausedUntil_.end()) return;
    until = pause->second;
    // The pause is over at the very millisecond it names. Its entry is dropped then, and requests
    // pass until another 429 comes.
    if (clock_() >= until) {
      pausedUntil_.erase(pause);
      return;
    }
  }
  throw SpotifyRateLimitedError(std::string(kApi) + ": " + endpoint + " is paused at the service's request", until,
                                false);
}

void SpotifyWebApi::startPause(const std::string& endpoint, const HttpResponse& response) const {
  const int64_t seconds = retryAfterSeconds(response);
  // Counted from the arrival of the answer: at 1000000 ms, a Retry-After of 30 gives 1030000. A
  // later 429 for the same endpoint replaces the time, even with an earlier one.
  const int64_t until = clock_() + seconds * 1000;
  {
    std::lock_guard lock(pausesMutex_);
    pausedUntil_[endpoint] = until;
  }
  throw SpotifyRateLimitedError(describe(kApi, response) + " (" + endpoint + " paused for " + std::to_string(seconds) + " s)",
                                until, true);
}

Json SpotifyWebApi::apiJson(const std::string& method, const std::string& pathAndQuery) const {
  return parseObject(kApi, api(method, pathAndQuery));
}

std::optional<Json> SpotifyWebApi::currentPlayback() const {
  HttpResponse response = api("GET", "/me/player");
  // 204 and an empty body both mean that no device is playing.
  if (response.status == 204 || response.body.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return parseObject(kApi, response);
}

Json SpotifyWebApi::track(const std::string& id) const {
  // An empty id would leave the path "/tracks/", which names no track.
  if (id.empty()) throw SpotifyApiError(0, std::string(kApi) + ": track lookup without an id");
  return apiJson("GET", "/tracks/" + HttpClient::urlEncode(id));
}

// The commands drop the response: returning normally means the service accepted the request, and
// every failure arrives as an exception from api.
void SpotifyWebApi::play() const { api("PUT", "/me/player/play"); }
void SpotifyWebApi::pause() const { api("PUT", "/me/player/pause"); }
void SpotifyWebApi::next() const { api("POST", "/me/player/next"); }
void SpotifyWebApi::previous() const { api("POST", "/me/player/previous"); }

void SpotifyWebApi::setVolume(int percent) const {
  // The number is sent as given, so keeping it in the service's range is up to the caller.
  api("PUT", "/me/player/volume?volume_percent=" + std::to_string(percent));
}

void SpotifyWebApi::setRepeat(const std::string& mode) const {
  api("PUT", "/me/player/repeat?state=" + HttpClient::urlEncode(mode));
}

void SpotifyWebApi::setShuffle(bool on) const { api("PUT", std::string("/me/player/shuffle?state=") + (on ? "true" : "false")); }

void SpotifyWebApi::addToQueue(const std::string& uri) const {
  api("POST", "/me/player/queue?uri=" + HttpClient::urlEncode(uri));
}

std::vector<Json> SpotifyWebApi::searchTracks(const std::string& text) const {
  Json answer = apiJson("GET", "/search?" + HttpClient::formEncode({{"q", text}, {"type", "track"}}));
  std::vector<Json> tracks;
  // page and items point into answer, which therefore has to stay alive until the loop has copied
  // the tracks. An answer without a "tracks" object or an "items" array counts as no matches, and
  // entries that are not objects are skipped.
  const Json* page = json::find(answer, "tracks");
  const Json* items = page ? json::find(*page, "items") : nullptr;
  if (!items || !items->is_array()) return tracks;
  for (const Json& item : *items)
    if (item.is_object()) tracks.push_back(item);
  return tracks;
}

}  // namespace brelvox
