#include "api/spotify/SpotifyRemote.h"

#include <algorithm>

#include <QRandomGenerator>

#include "api/spotify/SpotifyRecord.h"
#include "api/spotify/SpotifyTrack.h"
#include "platform/images/Images.h"
#include "platform/Log.h"
#include "platform/json/Settings.h"

namespace brelvox {

namespace {

const char* const kAccessTokenKey = "spotifyAccessToken";
const char* const kRefreshTokenKey = "spotifyRefreshToken";
const char* const kExpiresAtKey = "spotifyTokenExpiresAt";

// A missing, non-string or empty setting all count as having no token.
std::optional<std::string> readToken(const Settings& settings, const char* key) {
  Json value = settings.get(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// An unguessable "state" for one authorisation request, so a code the program did not ask for is refused.
std::string newAuthorisationState() {
  static const char* hex = "0123456789abcdef";
  std::string state;
  // Four 32-bit words of eight hex digits each make 32 characters, 128 random bits from the system
  // generator.
  for (int i = 0; i < 4; ++i) {
    quint32 word = QRandomGenerator::system()->generate();
    for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) state += hex[word & 15];
  }
  return state;
}

// The poll keeps its held record when a fetch fails for any reason but a refusal.
struct KeepHeldRecord {};

}  // namespace

SpotifyRemote::SpotifyRemote(Settings& settings, PlayerHost& host)
    : SpotifyRemote(settings, host, SpotifyConfig::fromEnvironment(settings)) {}

SpotifyRemote::SpotifyRemote(Settings& settings, PlayerHost& host, SpotifyConfig config, Clock clock)
    : settings_(settings),
      host_(host),
      config_(std::move(config)),
      clock_(std::move(clock)),
      state_(clock_, std::make_shared<const Json>(record::makeErrorRecord("No Spotify Connection", clock_()))),
      webApi_(config_, readToken(settings, kAccessTokenKey), readToken(settings, kRefreshTokenKey),
              config_.requestTimeoutMs, clock_),
      tokenExpiresAt_(settings.getInt(kExpiresAtKey, 0)) {}

SpotifyRemote::AccessCodeTarget SpotifyRemote::accessCodeTargetFor(const PlayerPtr& currentPlayer) {
  auto spotify = std::dynamic_pointer_cast<SpotifyRemote>(currentPlayer);
  if (!spotify) return {};
  // The captured pointer keeps this backend alive for as long as the returned function is held,
  // even if another player is selected meanwhile.
  return [spotify](const std::optional<std::string>& code, const std::optional<std::string>& state) {
    return spotify::landingPage(spotify->receiveAccessCode(code, state));
  };
}

void SpotifyRemote::doAuth() {
  try {
    // Checked before a state is made, so unusable credentials leave an earlier pending request as
    // it was.
    if (auto problem = config_.credentialsProblem()) throw std::runtime_error(*problem);
    std::string state = newAuthorisationState();
    {
      // The state is stored before the page is offered because the redirect can arrive while
      // browseTo still blocks. The lock is released first, since receiveAccessCode needs it to
      // accept that redirect.
      std::lock_guard lock(authMutex_);
      pendingState_ = state;
    }
    host_.browseTo(webApi_.authorizationCodeUri(kScopes, state));
  } catch (const std::exception& e) {
    log::failure("SpotifyRemote doAuth", e);
  }
}

spotify::LandingOutcome SpotifyRemote::receiveAccessCode(const std::optional<std::string>& code,
                                                         const std::optional<std::string>& state) {
  using spotify::LandingOutcome;
  const char* const where = "SpotifyRemote receiveAccessCode";
  {
    // The lock covers only the checks, not the network exchange that follows.
    std::lock_guard lock(authMutex_);
    if (!pendingState_) {
      log::failure(where, "no authorisation was requested; the code is refused");
      return LandingOutcome::ForeignState;
    }
    if (!state || *state != *pendingState_) {
      log::failure(where, "the authorisation state is missing or does not match; the code is refused");
      return LandingOutcome::ForeignState;
    }
    // Tested after the state, so a redirect that does not belong to this request cannot end it by
    // leaving out the code.
    if (!code || code->empty()) {
      // The service's answer to this request: access was not granted.
      pendingState_.reset();
      log::failure(where, "the redirect holds no authorisation code");
      return LandingOutcome::Declined;
    }
  }
  try {
    storeTokens(webApi_.exchangeCode(*code));
  } catch (const SpotifyApiError& e) {
    log::failure(where, e);
    // 400 and 401 mean the service turned the code down; any other status says nothing about the
    // code itself.
    return e.status() == 400 || e.status() == 401 ? LandingOutcome::RefusedCode : LandingOutcome::ServiceFailed;
  } catch (const std::exception& e) {
    log::failure(where, e);
    return LandingOutcome::ServiceFailed;
  }
  // Cleared only after success, so after a failed exchange the same request can still be answered.
  std::lock_guard lock(authMutex_);
  pendingState_.reset();
  return LandingOutcome::Authorised;
}

void SpotifyRemote::doTokenRefresh() { refreshTokens(); }

SpotifyRemote::RefreshOutcome SpotifyRemote::refreshTokens() {
  static const std::string kRefresh = "refresh";
  if (!refreshBackoff_.mayTry(kRefresh, clock_())) return RefreshOutcome::Failed;
  try {
    storeTokens(webApi_.refreshAccessToken());
    log::err("Spotify Token Refreshed: ");
    refreshBackoff_.succeeded();
    return RefreshOutcome::Refreshed;
  } catch (const SpotifyApiError& e) {
    log::failure("SpotifyRemote doTokenRefresh", e);
    refreshBackoff_.failed(kRefresh, clock_());
    return e.status() == 400 || e.status() == 401 ? RefreshOutcome::Refused : RefreshOutcome::Failed;
  } catch (const std::exception& e) {
    log::failure("SpotifyRemote doTokenRefresh", e);
    refreshBackoff_.failed(kRefresh, clock_());
    return RefreshOutcome::Failed;
  }
}

void SpotifyRemote::storeTokens(const SpotifyTokens& tokens) {
  const int64_t expiresAt = clock_() + tokens.expiresInSeconds * 1000;
  tokenExpiresAt_ = expiresAt;
  refreshMarginMs_ = std::min(kRefreshMarginMs, tokens.expiresInSeconds * 500);
  settings_.put(kAccessTokenKey, tokens.accessToken);
  // A refresh answer names a refresh token only when the service replaced it; the old one may then
  // no longer be valid, so the new one is kept.
  if (tokens.refreshToken) settings_.put(kRefreshTokenKey, *tokens.refreshToken);
  settings_.put(kExpiresAtKey, expiresAt);
  webApi_.setAccessToken(tokens.accessToken);
  if (tokens.refreshToken) webApi_.setRefreshToken(tokens.refreshToken);
}

PlayerState SpotifyRemote::getPlayerState() {
  try {
    // A KeepHeldRecord thrown by fetchState passes through here, and the record already held is
    // returned in its place.
    return state_.getOrFetch([this] { return fetchState(); });
  } catch (const KeepHeldRecord&) {
    return state_.get();
  }
}

Json SpotifyRemote::fetchState() {
  if (webApi_.hasRefreshToken() && clock_() > tokenExpiresAt_ - refreshMarginMs_) doTokenRefresh();
  if (!webApi_.hasAccessToken()) return authorisationNeededRecord();
  return readPlaybackOrRecover(true);
}

Json SpotifyRemote::authorisationNeededRecord() const {
  if (auto problem = config_.credentialsProblem()) return spotify::credentialsRecord(*problem, clock_());
  return spotify::authorisationRecord(clock_());
}

Json SpotifyRemote::readPlayback() {
  std::optional<Json> playback = webApi_.currentPlayback();
  // No playback is a normal answer, not a failure, so it replaces the held record.
  if (!playback) return spotify::notPlayingRecord(clock_());
  const Json* item = json::find(*playback, "item");
  if (!item || !item->is_object()) throw std::runtime_error("the playback state has no playing item");
  const std::string id = json::getString(*item, "id");
  auto track = currentTrack_.get();
  // An item without an id reuses the track already held; one with an id has its track fetched on
  // each poll. getArtwork reads the track stored here.
  if (!id.empty() || !track) {
    track = std::make_shared<const Json>(webApi_.track(id));
    currentTrack_.set(track);
  }
  return spotify::playbackRecord(*playback, *track, clock_());
}

Json SpotifyRemote::readPlaybackOrRecover(bool mayRefresh) {
  try {
    return readPlayback();
  } catch (const SpotifyUnauthorizedError& e) {
    log::err(e.what());
    log::failure("SpotifyRemote getPlayerState", e);
    // An access token can be refused before its expiry while the refresh token is still good.
    if (mayRefresh && webApi_.hasRefreshToken()) {
      const RefreshOutcome outcome = refreshTokens();
      if (outcome == RefreshOutcome::Refreshed) return readPlaybackOrRecover(false);
      if (outcome == RefreshOutcome::Failed) throw KeepHeldRecord{};
    }
    webApi_.setAccessToken(std::nullopt);
    webApi_.setRefreshToken(std::nullopt);
    return authorisationNeededRecord();
  } catch (const SpotifyRateLimitedError& e) {
    if (e.answeredByService()) log::failure("SpotifyRemote getPlayerState", e);
    return spotify::rateLimitedRecord(e.retryAtMillis() - clock_(), clock_());
  } catch (const SpotifyNoAnswerError& e) {
    log::failure("SpotifyRemote getPlayerState", e);
    // Shown at once: keeping the record would show the last song as playing while nothing answers.
    return spotify::noAnswerRecord(e.what(), clock_());
  } catch (const std::exception& e) {
    log::failure("SpotifyRemote getPlayerState", e);
    throw KeepHeldRecord{};
  }
}

Artwork SpotifyRemote::getArtwork() {
  auto track = currentTrack_.get();
  if (!track) return nullptr;
  auto address = spotify::coverAddress(*track);
  if (!address || !coverBackoff_.mayTry(*address, clock_())) return nullptr;
  Artwork cover = getCachedImage(*address, kCoverSize);
  if (cover)
    coverBackoff_.succeeded();
  else
    coverBackoff_.failed(*address, clock_());
  return cover;
}

// The request runs before this returns, which is why callers may capture their locals by
// reference. After a refusal the authorisation page is offered, but the command is not repeated
// once access is granted.
void SpotifyRemote::command(const char* operation, const std::function<void()>& request) {
  try {
    request();
  } catch (const SpotifyUnauthorizedError& e) {
    log::failure(std::string("SpotifyRemote ") + operation, e);
    doAuth();
  } catch (const std::exception& e) {
    log::failure(std::string("SpotifyRemote ") + operation, e);
  }
}

void SpotifyRemote::play() {
  command("play", [this] { webApi_.play(); });
}

void SpotifyRemote::pause() {
  command("pause", [this] { webApi_.pause(); });
}

void SpotifyRemote::next() {
  command("next", [this] { webApi_.next(); });
}

void SpotifyRemote::previous() {
  command("previous", [this] { webApi_.previous(); });
}

void SpotifyRemote::setRepeat(bool on) {
  command("setRepeat", [this, on] { webApi_.setRepeat(on ? "context" : "off"); });
}

void SpotifyRemote::setShuffle(bool on) {
  command("setShuffle", [this, on] { webApi_.setShuffle(on); });
}

void SpotifyRemote::setVolume(int volume) {
  // The kept state is a poll old: the hub has compared already, so every level goes.
  try {
    webApi_.setVolume(record::clampVolume(volume));
  } catch (const std::exception& e) {
    log::failure("SpotifyRemote setVolume", e);
  }
}

void SpotifyRemote::enqueue(const TrackPtr& track) {
  auto spotifyTrack = std::dynamic_pointer_cast<const SpotifyTrack>(track);
  // A track that is not a SpotifyTrack is ignored silently, as there is no Spotify address to
  // queue.
  if (!spotifyTrack) return;
  command("enqueue", [this, &spotifyTrack] { webApi_.addToQueue(spotifyTrack->uri()); });
}

TrackList SpotifyRemote::searchLibrary(const std::string& text) {
  TrackList found;
  command("searchLibrary", [this, &text, &found] {
    std::vector<TrackPtr> tracks;
    for (Json& track : webApi_.searchTracks(text)) tracks.push_back(std::make_shared<const SpotifyTrack>(std::move(track)));
    // Assigned only once every result is converted, so a failure gives an empty list rather than a
    // partial one.
    found = std::move(tracks);
  });
  return found;
}

}  // namespace brelvox
