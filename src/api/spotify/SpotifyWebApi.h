#pragma once
// The client of the Spotify Web API that SpotifyRemote uses: the authorisation-code flow at the
// accounts service and the playback, queue, search and track endpoints. Every request carries the
// access token held at the moment it starts; the tokens are replaced one at a time from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/spotify/SpotifyConfig.h"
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

struct SpotifyTokens {
  std::string accessToken;
  std::optional<std::string> refreshToken;  // absent when the service kept the old one
  int64_t expiresInSeconds = 0;
};

class SpotifyWebApi {
 public:
  SpotifyWebApi(SpotifyConfig config, std::optional<std::string> accessToken,
                std::optional<std::string> refreshToken, long timeoutMs = 15000);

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

  SpotifyConfig config_;
  HttpClient http_;
  mutable std::mutex tokensMutex_;
  std::optional<std::string> accessToken_;
  std::optional<std::string> refreshToken_;
};

}  // namespace brelvox
