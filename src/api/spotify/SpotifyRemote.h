#pragma once
// The player backend for a Spotify account, directed through the Spotify Web API. The user's
// permission comes by the OAuth authorisation-code flow: doAuth offers the service's page through the
// URL dialog, the service sends the browser to the web server's "/api/spotify/" path, whose code
// receiveAccessCode exchanges for tokens kept in the settings; the access token is refreshed at the
// first poll less than five minutes before it expires.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/FailureBackoff.h"
#include "api/MusicPlayerRemote.h"
#include "api/PlayerHost.h"
#include "api/PlayerStateRecord.h"
#include "api/spotify/SpotifyLanding.h"
#include "api/spotify/SpotifyConfig.h"
#include "api/spotify/SpotifyWebApi.h"
#include "platform/Clock.h"
#include "platform/threads/Shared.h"

namespace brelvox {

class Settings;

class SpotifyRemote : public MusicPlayerRemote {
 public:
  static constexpr const char* kScopes =
      "user-read-currently-playing user-read-playback-state user-modify-playback-state app-remote-control";
  // A token is refreshed this long before it expires, or after half its lifetime when that is shorter.
  static constexpr int64_t kRefreshMarginMs = 300000;
  static constexpr const char* kCoverSize = "256x256";

  // Reads the three token keys of the settings; the service addresses and credentials come from
  // SpotifyConfig::fromEnvironment. Contacts nothing.
  SpotifyRemote(Settings& settings, PlayerHost& host);
  SpotifyRemote(Settings& settings, PlayerHost& host, SpotifyConfig config, Clock clock = systemClock());

  // Offers the service's authorisation page through the host's URL dialog (blocks until it is closed).
  void doAuth();
  // The code of the authorisation redirect. It is taken only while an authorisation offered by doAuth
  // is pending, and only with the "state" parameter of that request; a redirect of that request
  // without a code (access declined) ends it.
  spotify::LandingOutcome receiveAccessCode(const std::optional<std::string>& code,
                                            const std::optional<std::string>& state = std::nullopt);
  void doTokenRefresh();

  // What the web server's landing path calls with the code: receiveAccessCode of currentPlayer when it
  // is a SpotifyRemote, answering the page that says how it went; else an empty function.
  using AccessCodeTarget =
      std::function<std::string(const std::optional<std::string>& code, const std::optional<std::string>& state)>;
  static AccessCodeTarget accessCodeTargetFor(const PlayerPtr& currentPlayer);

  void configure(QWidget* parent) override;
  void enqueue(const TrackPtr& track) override;
  Artwork getArtwork() override;
  PlayerState getPlayerState() override;
  void next() override;
  void pause() override;
  void play() override;
  void previous() override;
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override;
  void setShuffle(bool on) override;
  void setVolume(int volume) override;

  int64_t tokenExpiresAt() const { return tokenExpiresAt_; }
  const SpotifyWebApi& webApi() const { return webApi_; }

 private:
  enum class RefreshOutcome { Refreshed, Refused, Failed };

  Json fetchState();
  Json readPlayback();
  // readPlayback, with a refused access token refreshed once first when mayRefresh.
  Json readPlaybackOrRecover(bool mayRefresh);
  // Refused: the service turned the refresh token or the client down (HTTP 400 or 401). During the
  // pause after a failed refresh, Failed without asking.
  RefreshOutcome refreshTokens();
  // Runs one command; a refusal as not authorised offers the authorisation page, other failures print.
  void command(const char* operation, const std::function<void()>& request);
  void storeTokens(const SpotifyTokens& tokens);
  // The record while there is no access token: the authorisation record, or why there can be none.
  Json authorisationNeededRecord() const;

  Settings& settings_;
  PlayerHost& host_;
  SpotifyConfig config_;
  Clock clock_;
  KeptRecord state_;
  SpotifyWebApi webApi_;
  Shared<std::shared_ptr<const Json>> currentTrack_;
  std::atomic<int64_t> tokenExpiresAt_{0};
  std::atomic<int64_t> refreshMarginMs_{kRefreshMarginMs};
  // A failed refresh or cover is asked for again only after a pause, not at every poll.
  FailureBackoff refreshBackoff_;
  FailureBackoff coverBackoff_;

  std::mutex authMutex_;
  std::optional<std::string> pendingState_;  // the "state" of the authorisation last offered
};

}  // namespace brelvox
