#pragma once
// The player-state records of the Spotify backend, built from the Web API's playback state and track.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Json.h"

namespace brelvox::spotify {

// The record of an active playback: "artwork" (when the album has a first image), "artist", "title",
// "playerState", "duration", "position", "volume" and "shuffle" (when given), "repeat", "lastStateFetch".
// Throws std::runtime_error for a track without artists.
Json playbackRecord(const Json& playback, const Json& track, int64_t nowMillis);

// artist "Spotify", title "Not Playing", everything else 0 or false, no "error".
Json notPlayingRecord(int64_t nowMillis);
// artist "Spotify", title "press play to authenticate", "error" true.
Json authorisationRecord(int64_t nowMillis);
// artist "Spotify", why the credentials cannot be used as title, "error" true: without them there is
// nothing that play could authorise.
Json credentialsRecord(const std::string& problem, int64_t nowMillis);
// artist "Spotify", a title saying that the service did not answer and how it failed, "error" true.
Json noAnswerRecord(const std::string& failure, int64_t nowMillis);

// artist "Spotify", a title saying that the service asked for a pause and how many seconds are left
// (at least 1), "error" true.
Json rateLimitedRecord(int64_t millisLeft, int64_t nowMillis);

// The address of the first image of the track's album, when there is one.
std::optional<std::string> coverAddress(const Json& track);

// Milliseconds to whole seconds: as a single-precision float divided by 1000, truncated toward zero.
int64_t toSeconds(int64_t millis);

}  // namespace brelvox::spotify
