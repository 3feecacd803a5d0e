#pragma once
// The client of the Spotify Web API that SpotifyRemote uses: the authorisation-code flow at the
// accounts service and the playback, queue, search and track endpoints. Every request carries the
// access token held at the moment it starts; the tokens are replaced one at a time from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/spotify/SpotifyConfig.h"
#include "platform/Clock.h"
#include "platform/net/HttpClient.h"
#include "platform/json/Json.h"

namespace brelvox {

// A failed request: no answer, or an answer the service marked as an error. The message holds the
// status and the service's own error text, never a token or a credential.
class SpotifyApiError : public std::runtime_error {
 public:
  SpotifyApiError(long status, const std::string& message) : std::runtime_error(message), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The service refused the request as not authorised (HTTP 401), or there was no access token to send.
class SpotifyUnauthorizedError : public SpotifyApiError {
 public:
  using SpotifyApiError::SpotifyApiError;
};

// No answer arrived: the deadline passed, the service could not be reached, or what came was refused
// (too long, say).
class SpotifyNoAnswerError : public SpotifyApiError {
 public:
  using SpotifyApiError::SpotifyApiError;
};

// The service asked for a pause (HTTP 429): no request goes to that endpoint before retryAtMillis.
// Also thrown, without asking the service, for a request made before then.
class SpotifyRateLimitedError : public SpotifyApiError {
 public:
  SpotifyRateLimitedError(const std::string& message, int64_t retryAtMillis, bool answeredByService)
      : SpotifyApiError(429, message), retryAtMillis_(retryAtMillis), answeredByService_(answeredByService) {}
  int64_t retryAtMillis() const { return retryAtMillis_; }
  // False when the request was held back here.
  bool answeredByService() const { return answeredByService_; }

 private:
  int64_t retryAtMillis_;
  bool answeredByService_;
};

struct SpotifyTokens {
  std::string accessToken;
  std::optional<std::string> refreshToken;  // absent when the service kept the old one
  int64_t expiresInSeconds = 0;
};

class SpotifyWebApi {
 public:
  static constexpr long kDefaultTimeoutMs = SpotifyConfig::kRequestTimeoutMs;
  // A pause the service asks for is capped at this long.
  static constexpr int64_t kMaxRetryAfterSeconds = 3600;
  // The pause after a 429 without a readable Retry-After.
  static constexpr int64_t kDefaultRetryAfterSeconds = 5;
  // The longest token lifetime taken from the service.
  static constexpr int64_t kMaxTokenLifetimeSeconds = 86400;
  // A lifetime of zero or less is taken as this long: a token that is already expired would be
  // refreshed at every poll.
  static constexpr int64_t kShortestTokenLifetimeSeconds = 60;

  SpotifyWebApi(SpotifyConfig config, std::optional<std::string> accessToken,
                std::optional<std::string> refreshToken, long timeoutMs = kDefaultTimeoutMs, Clock clock = systemClock());

  // The service's authorisation page for this client, the redirect address, the scope and state.
  std::string authorizationCodeUri(const std::string& scope, const std::string& state) const;
  SpotifyTokens exchangeCode(const std::string& code) const;
  // Needs a held refresh token.
  SpotifyTokens refreshAccessToken() const;

  void setAccessToken(std::optional<std::string> token);
  void setRefreshToken(std::optional<std::string> token);
  bool hasAccessToken() const;
  bool hasRefreshToken() const;

  // The playback state, or nullopt when no playback is active.
  std::optional<Json> currentPlayback() const;
  Json track(const std::string& id) const;
  void play() const;
  void pause() const;
  void next() const;
  void previous() const;
  void setVolume(int percent) const;
  void setRepeat(const std::string& mode) const;  // "context", "track" or "off"
  void setShuffle(bool on) const;
  void addToQueue(const std::string& uri) const;
  // The first page of tracks matching text, in the service's order.
  std::vector<Json> searchTracks(const std::string& text) const;

 private:
  HttpResponse api(const std::string& method, const std::string& pathAndQuery) const;
  Json apiJson(const std::string& method, const std::string& pathAndQuery) const;
  SpotifyTokens tokenRequest(std::vector<std::pair<std::string, std::string>> fields) const;

  // Throws SpotifyRateLimitedError while the endpoint's pause lasts.
  void checkPause(const std::string& endpoint) const;
  [[noreturn]] void startPause(const std::string& endpoint, const HttpResponse& response) const;

  SpotifyConfig config_;
  HttpClient http_;
  Clock clock_;
  mutable std::mutex pausesMutex_;
  mutable std::map<std::string, int64_t> pausedUntil_;  // endpoint -> epoch milliseconds
  mutable std::mutex tokensMutex_;
  std::optional<std::string> accessToken_;
  std::optional<std::string> refreshToken_;
};

}  // namespace brelvox
