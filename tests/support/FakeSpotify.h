#pragma once
// A scripted Spotify service on 127.0.0.1 (port 0, read back) for the Spotify backend's tests: the
// accounts service (authorisation page, code exchange, token refresh) under "/accounts" and the Web
// API under "/v1", checking the client's credentials and access token as the service does. Covers are
// served under "/images/". Every request is recorded.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>

#include "api/spotify/SpotifyConfig.h"
#include "platform/http/HttpServer.h"
#include "platform/json/Json.h"

namespace brelvox::test {

class FakeSpotify {
 public:
  static constexpr const char* kClientId = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kClientSecret = "fedcba9876543210fedcba9876543210";

  struct Request {
    std::string method;
    std::string path;   // "/v1/me/player/volume"
    std::string query;  // raw
    std::map<std::string, std::string> parameters;  // query, or the form body of a POST to the token path
    std::string authorization;
  };

  FakeSpotify();
  ~FakeSpotify();

  // The addresses and the credentials this service knows.
  SpotifyConfig config() const;
  std::string baseUrl() const;

  // The user's consent: codes that the token path exchanges once, and the tokens it then issues.
  void acceptCode(const std::string& code);
  void setTokenLifetime(int64_t seconds);
  // When set, a refresh answer names this new refresh token (the service rotating it).
  void rotateRefreshTokenTo(std::optional<std::string> token);
  // The tokens the service accepts now; others are refused with 401.
  void setValidTokens(const std::string& accessToken, const std::string& refreshToken);
  std::string validAccessToken() const;
  std::string validRefreshToken() const;

  // nullopt: no active playback (204).
  void setPlayback(std::optional<Json> playback);
  void addTrack(const Json& track);
  void setSearchResults(std::vector<Json> tracks);
  // Covers: bytes served at baseUrl() + "/images/" + name.
  void setImage(const std::string& name, QByteArray bytes);
  // Every later request to this path answers status with the service's error body and the headers
  // given ({"Retry-After", "30"}, say); clearPath ends it.
  void failPath(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers = {});
  void clearPath(const std::string& path);
  // Every later request to this path gets no answer until releaseStalled (or the end of this object).
  void stallPath(const std::string& path);
  void releaseStalled();
  // false: the user declines at the authorisation page, and the browser comes back with
  // error=access_denied and the request's state instead of a code.
  void setConsent(bool allow);

  std::vector<Request> requests() const;
  // Requests whose method and path are "GET /v1/me/player" and the like.
  int count(const std::string& methodAndPath) const;
  void clearRequests();

 private:
  void handle(const HttpServerRequest& request, HttpServerResponse& response);
  void authorize(const Request& request, HttpServerResponse& response);
  void token(const Request& request, HttpServerResponse& response);
  void api(const Request& request, HttpServerResponse& response);
  std::string issueAccessToken();

  HttpServer server_{HttpServerOptions{"127.0.0.1", 0}};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::string> acceptedCodes_;
  int64_t lifetime_ = 3600;
  int issued_ = 0;
  std::optional<std::string> rotatedRefreshToken_;
  std::string accessToken_;
  std::string refreshToken_;
  std::optional<Json> playback_;
  std::map<std::string, Json> tracks_;
  std::vector<Json> searchResults_;
  std::map<std::string, QByteArray> images_;
  struct Failure {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Failure> failures_;
  std::set<std::string> stalled_;
  std::condition_variable released_;
  bool consent_ = true;
};

}  // namespace brelvox::test
