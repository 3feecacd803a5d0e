#include "api/spotify/SpotifyConfig.h"

#include <algorithm>
#include <cstdlib>

#include "platform/json/Settings.h"

namespace brelvox {

namespace {

// A variable that is set but empty counts as unset, so it cannot blank out a default or a stored
// setting.
std::string fromEnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

bool isCredential(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

SpotifyConfig SpotifyConfig::fromEnvironment(const Settings& settings) {
  SpotifyConfig config;
  config.accountsUrl = fromEnvOr("BRELVOX_SPOTIFY_ACCOUNTS_URL", kDefaultAccountsUrl);
  config.apiUrl = fromEnvOr("BRELVOX_SPOTIFY_API_URL", kDefaultApiUrl);
  config.clientId = fromEnvOr("BRELVOX_SPOTIFY_CLIENT_ID", settings.getString("spotifyClientId"));
  config.clientSecret = fromEnvOr("BRELVOX_SPOTIFY_CLIENT_SECRET", settings.getString("spotifyClientSecret"));
  return config;
}

std::optional<std::string> SpotifyConfig::credentialsProblem() const {
  if (clientId.empty() || clientSecret.empty())
    return "Spotify client id and client secret are not configured: set spotifyClientId and spotifyClientSecret";
  if (!isCredential(clientId) || !isCredential(clientSecret))
    return "Spotify client id and client secret must be 32 lowercase hexadecimal characters each";
  return std::nullopt;
}

}  // namespace brelvox
