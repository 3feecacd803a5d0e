#pragma once
// The text side of the Music Player Daemon protocol, apart from any socket: argument quoting, reply
// lines as key-value pairs and songs, the number readers and the player-state record built from the
// "status" and "currentsong" replies.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox::mpd {

// A number on the wire that is no decimal integer. Deliberately not an I/O failure: the exchange is
// not retried for it.
class NumberFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reply pairs in the order their keys first came; a key that comes again replaces the value and keeps
// its first place. Keys compare exactly. Setting and finding cost the same however many pairs there are.
class KeyValues {
 public:
  void reserve(size_t n);
  void set(std::string_view key, std::string_view value);
  // The value under key, or null; valid until the next set.
  const std::string* find(std::string_view key) const;
  std::optional<std::string> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::vector<std::pair<std::string, std::string>> pairs_;
  // Each key's place in pairs_.
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> places_;
};

// A double quote, the text with a backslash before every backslash and double quote, a double quote.
std::string quote(std::string_view text);

// Removes the characters up to and including U+0020 at both ends.
std::string trim(std::string_view text);

// Key and value of "key: value", both trimmed; nullopt for a line without colon or with the colon first.
// The views point into line.
std::optional<std::pair<std::string_view, std::string_view>> splitKeyValue(std::string_view line);

// Adds the pair of a "key: value" line; a line without one is left out.
void addPair(KeyValues& pairs, std::string_view line);

KeyValues parseKeyValues(const std::vector<std::string>& lines);

// One map per song: a new one begins at every "file" key (letter case ignored); pairs before the first
// "file" line are dropped.
std::vector<KeyValues> parseSongs(const std::vector<std::string>& lines);

// A decimal integer with an optional sign and nothing around it; NumberFormatError otherwise.
int64_t parseDecimal(std::string_view text);

// The first candidate that is a decimal number (fraction allowed, blanks around ignored), rounded to
// whole seconds with halves up; 0 when none is.
int64_t parseSeconds(std::span<const std::optional<std::string_view>> candidates);

// The trimmed text as a decimal integer; 0 when absent or no integer.
int64_t parseInt(std::optional<std::string_view> text);

// The text before the first colon (all of it without one); nullopt when absent or only colons.
std::optional<std::string> splitColon(const std::optional<std::string>& text);

// The text after the first colon, trimmed; the message as it is without a colon; "MPD error" when absent.
std::string stripPrefix(const std::optional<std::string>& message);

// The player-state record of one fetch, made at nowMillis.
Json buildStateRecord(const KeyValues& status, const KeyValues& currentSong, int64_t nowMillis);

}  // namespace brelvox::mpd
