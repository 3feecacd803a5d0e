/*
 * Turns reply lines into KeyValues maps and those maps into the player-state record. A line goes
 * through splitKeyValue and addPair into a map, or through parseSongs into one map per song;
 * buildStateRecord then reads its fields from two such maps. The functions keep no state between
 * calls, so everything a result depends on, the current time included, comes in as an argument.
 * Absent or unreadable fields become defaults, whereas parseDecimal throws.
 */
#include "api/mpd/MPDProtocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "platform/Text.h"

namespace brelvox::mpd {

namespace {

// from_chars takes a minus but no plus, so a leading plus is dropped here. "+5" becomes "5", while
// "+-5" keeps its plus and is then refused, as is a lone "+".
std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

std::optional<int64_t> readInteger(std::string_view text) {
  text = withoutPlus(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "12a"; a value beyond 64 bits arrives as an error
  // code and is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Digits with at most one point, an optional sign; no exponent, no hexadecimal, no infinity.
std::optional<double> readDecimal(std::string_view text) {
  text = withoutPlus(text);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::fixed);
  // from_chars also reads "inf" and "nan", hence the finite check; in "1e5" it stops at the "e",
  // which fails the end check.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

}  // namespace

void KeyValues::reserve(size_t n) {
  pairs_.reserve(n);
  places_.reserve(n);
}

void KeyValues::set(std::string_view key, std::string_view value) {
  if (auto found = places_.find(key); found != places_.end()) {
    pairs_[found->second].second.assign(value);
    return;
  }
  // The size before the append is the index of the new pair. Pairs are never removed or reordered,
  // so stored indexes stay right.
  places_.emplace(std::string(key), pairs_.size());
  pairs_.emplace_back(key, value);
}

const std::string* KeyValues::find(std::string_view key) const {
  auto found = places_.find(key);
  return found == places_.end() ? nullptr : &pairs_[found->second].second;
}

std::optional<std::string> KeyValues::get(std::string_view key) const {
  const std::string* value = find(key);
  if (!value) return std::nullopt;
  return *value;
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

std::string trim(std::string_view text) { return std::string(text::trim(text)); }

std::optional<std::pair<std::string_view, std::string_view>> splitKeyValue(std::string_view line) {
  // Only the first colon separates: "Title: A: B" gives the key "Title" and the value "A: B".
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::make_pair(text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
}

void addPair(KeyValues& pairs, std::string_view line) {
  if (auto pair = splitKeyValue(line)) pairs.set(pair->first, pair->second);
}

KeyValues parseKeyValues(const std::vector<std::string>& lines) {
  KeyValues kv;
  kv.reserve(lines.size());
  for (const auto& line : lines) addPair(kv, line);
  return kv;
}

std::vector<KeyValues> parseSongs(const std::vector<std::string>& lines) {
  std::vector<KeyValues> songs;
  for (const auto& line : lines) {
    auto pair = splitKeyValue(line);
    if (!pair) continue;
    if (text::equalsIgnoreCase(pair->first, "file")) songs.emplace_back();
    // Until the first "file" line there is no map to add to, so the pair is skipped.
    if (!songs.empty()) songs.back().set(pair->first, pair->second);
  }
  return songs;
}

int64_t parseDecimal(std::string_view text) {
  auto n = readInteger(text);
  if (!n) throw NumberFormatError("For input string: \"" + std::string(text) + "\"");
  return *n;
}

int64_t parseSeconds(std::span<const std::optional<std::string_view>> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    auto seconds = readDecimal(text::trim(*candidate));
    if (!seconds) continue;
    // Adding a half and flooring takes 2.5 to 3 and -2.5 to -2.
    double rounded = std::floor(*seconds + 0.5);
    // Casting a double outside the int64_t range is undefined; this bound lies just inside it.
    constexpr double limit = 9.2e18;
    return static_cast<int64_t>(std::clamp(rounded, -limit, limit));
  }
  return 0;
}

int64_t parseInt(std::optional<std::string_view> text) {
  if (!text) return 0;
  return readInteger(text::trim(*text)).value_or(0);
}

std::optional<std::string> splitColon(const std::optional<std::string>& text) {
  // "83:240" yields "83", but ":5" yields an empty string, which parseSeconds skips as no number.
  if (!text || text->find_first_not_of(':') == std::string::npos) return std::nullopt;
  return text->substr(0, text->find(':'));
}

std::string stripPrefix(const std::optional<std::string>& message) {
  if (!message) return "MPD error";
  auto colon = message->find(':');
  if (colon == std::string::npos) return *message;
  return trim(std::string_view(*message).substr(colon + 1));
}

namespace {

std::optional<std::string_view> view(const std::string* value) {
  if (!value) return std::nullopt;
  return *value;
}

bool isOne(const std::string* value) { return value && *value == "1"; }

}  // namespace

Json buildStateRecord(const KeyValues& status, const KeyValues& currentSong, int64_t nowMillis) {
  const std::string* artist = currentSong.find("Artist");
  const std::string* title = currentSong.find("Title");
  const std::string* state = status.find("state");
  // Order is preference: the status reply comes before the song's own tags. Keys are
  // case-sensitive, so "Time" here is not the "time" read below.
  const std::optional<std::string_view> durations[] = {view(status.find("duration")), view(status.find("Time")),
                                                       view(currentSong.find("Time")),
                                                       view(currentSong.find("duration"))};
  // Kept in a named local because positions holds a view into its text.
  const std::optional<std::string> secondsBeforeColon = splitColon(status.get("time"));
  const std::optional<std::string_view> positions[] = {view(status.find("elapsed")), secondsBeforeColon};
  Json r = Json::object();
  r.get_ref<Json::object_t&>().reserve(9);
  r["artist"] = artist ? *artist : "";
  r["title"] = title ? *title : "";
  // Any other state, a paused or missing one included, gives 0.
  r["playerState"] = state && *state == "play" ? 1 : 0;
  r["duration"] = parseSeconds(durations);
  r["position"] = parseSeconds(positions);
  // A missing volume gives 0, but a negative one such as "-1" passes through unchanged.
  r["volume"] = parseInt(view(status.find("volume")));
  r["repeat"] = isOne(status.find("repeat"));
  r["shuffle"] = isOne(status.find("random"));
  r["lastStateFetch"] = nowMillis;
  return r;
}

}  // namespace brelvox::mpd
