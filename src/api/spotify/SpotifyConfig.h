#pragma once
// Where the Spotify service is and who this program is to it. The addresses default to the real
// service; the credentials come from the environment or the settings and are never written anywhere.

#include <optional>
#include <string>

namespace brelvox {

class Settings;

struct SpotifyConfig {
  static constexpr const char* kDefaultAccountsUrl = "https://accounts.spotify.com";
  static constexpr const char* kDefaultApiUrl = "https://api.spotify.com/v1";
  static constexpr const char* kRedirectUri = "http://127.0.0.1:6123/api/spotify/";
  // Every request, the whole exchange, ends after this long.
  static constexpr long kRequestTimeoutMs = 5000;

  std::string accountsUrl = kDefaultAccountsUrl;  // "/authorize" and "/api/token" below it
  std::string apiUrl = kDefaultApiUrl;            // "/me/player" and the rest below it
  std::string clientId;
  std::string clientSecret;
  std::string redirectUri = kRedirectUri;
  long requestTimeoutMs = kRequestTimeoutMs;

  // BRELVOX_SPOTIFY_CLIENT_ID and BRELVOX_SPOTIFY_CLIENT_SECRET, else the settings "spotifyClientId" and
  // "spotifyClientSecret"; BRELVOX_SPOTIFY_ACCOUNTS_URL and BRELVOX_SPOTIFY_API_URL over the defaults.
  static SpotifyConfig fromEnvironment(const Settings& settings);

  // Why the credentials cannot be used (missing, or not 32 lowercase hexadecimal characters each), or
  // nullopt when they can. The text never holds the values.
  std::optional<std::string> credentialsProblem() const;
};

}  // namespace brelvox
