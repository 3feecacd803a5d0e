// The reply lines of the music daemon: pairs, songs, numbers and the state record built from
// "status" and "currentsong" (the input's two NUL-separated parts).
#include <array>

#include "FuzzInput.h"
#include "api/mpd/MPDProtocol.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::splitParts(fuzz::asText(data, size), 2);
  auto statusLines = fuzz::splitLines(parts[0]);
  auto songLines = fuzz::splitLines(parts[1]);
  try {
    mpd::KeyValues status = mpd::parseKeyValues(statusLines);
    auto songs = mpd::parseSongs(songLines);
    mpd::KeyValues current = songs.empty() ? mpd::KeyValues{} : songs.front();
    fuzz::printed(mpd::buildStateRecord(status, current, 1700000000000));
  } catch (const mpd::NumberFormatError&) {
  }
  for (const auto& line : statusLines) {
    mpd::quote(line);
    std::array<std::optional<std::string_view>, 2> candidates{line, std::nullopt};
    mpd::parseSeconds(candidates);
    mpd::parseInt(line);
    mpd::splitColon(line);
    mpd::stripPrefix(line);
    try {
      mpd::parseDecimal(line);
    } catch (const mpd::NumberFormatError&) {
    }
  }
  return 0;
}
