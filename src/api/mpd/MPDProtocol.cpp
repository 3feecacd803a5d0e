#include "api/mpd/MPDProtocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace brelvox::mpd {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

std::optional<int64_t> readInteger(std::string_view text) {
  text = withoutPlus(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Digits with at most one point, an optional sign; no exponent, no hexadecimal, no infinity.
std::optional<double> readDecimal(std::string_view text) {
  text = withoutPlus(text);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

}  // namespace

void KeyValues::set(std::string key, std::string value) {
  for (auto& pair : pairs_) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> KeyValues::get(std::string_view key) const {
  for (const auto& pair : pairs_)
    if (pair.first == key) return pair.second;
  return std::nullopt;
}

std::string quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string trim(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::pair<std::string, std::string>> splitKeyValue(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::make_pair(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

KeyValues parseKeyValues(const std::vector<std::string>& lines) {
  KeyValues kv;
  for (const auto& line : lines) {
    if (auto pair = splitKeyValue(line)) kv.set(std::move(pair->first), std::move(pair->second));
  }
  return kv;
}

std::vector<KeyValues> parseSongs(const std::vector<std::string>& lines) {
  std::vector<KeyValues> songs;
  for (const auto& line : lines) {
    auto pair = splitKeyValue(line);
    if (!pair) continue;
    if (equalsIgnoreCase(pair->first, "file")) songs.emplace_back();
    if (!songs.empty()) songs.back().set(std::move(pair->first), std::move(pair->second));
  }
  return songs;
}

int64_t parseDecimal(std::string_view text) {
  auto n = readInteger(text);
  if (!n) throw NumberFormatError("For input string: \"" + std::string(text) + "\"");
  return *n;
}

int64_t parseSeconds(const std::vector<std::optional<std::string>>& candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    auto seconds = readDecimal(trim(*candidate));
    if (!seconds) continue;
    double rounded = std::floor(*seconds + 0.5);
    constexpr double limit = 9.2e18;
    return static_cast<int64_t>(std::clamp(rounded, -limit, limit));
  }
  return 0;
}

int64_t parseInt(const std::optional<std::string>& text) {
  if (!text) return 0;
  return readInteger(trim(*text)).value_or(0);
}

std::optional<std::string> splitColon(const std::optional<std::string>& text) {
  if (!text || text->find_first_not_of(':') == std::string::npos) return std::nullopt;
  return text->substr(0, text->find(':'));
}

std::string stripPrefix(const std::optional<std::string>& message) {
  if (!message) return "MPD error";
  auto colon = message->find(':');
  if (colon == std::string::npos) return *message;
  return trim(std::string_view(*message).substr(colon + 1));
}

Json buildStateRecord(const KeyValues& status, const KeyValues& currentSong, int64_t nowMillis) {
  Json r = Json::object();
  r["artist"] = currentSong.get("Artist").value_or("");
  r["title"] = currentSong.get("Title").value_or("");
  r["playerState"] = status.get("state").value_or("stop") == "play" ? 1 : 0;
  r["duration"] = parseSeconds(
      {status.get("duration"), status.get("Time"), currentSong.get("Time"), currentSong.get("duration")});
  r["position"] = parseSeconds({status.get("elapsed"), splitColon(status.get("time"))});
  r["volume"] = parseInt(status.get("volume"));
  r["repeat"] = status.get("repeat").value_or("0") == "1";
  r["shuffle"] = status.get("random").value_or("0") == "1";
  r["lastStateFetch"] = nowMillis;
  return r;
}

}  // namespace brelvox::mpd
