/*
 * Builds the osascript call and reads its comma-separated answer back into a record. The two
 * halves must agree: escapeHandler and kValueQuery shape the answer inside the script, splitValues
 * undoes those escapes, and parseAnswer picks the values by position. A missing player state ends
 * the parse with an exception, while the other values fall back to empty text, 0 or false.
 */
#include "api/itunes/OSAScriptAnswer.h"

#include "api/ProcessLauncher.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace brelvox::osascript {

namespace {

// The values between bare commas, each trimmed and with its escapes undone; an escape the handler
// does not make stands for the character after the backslash. A blank answer has no values.
std::vector<std::string> splitValues(std::string_view answer) {
  std::vector<std::string> values;
  if (text::trim(answer).empty()) return values;
  std::string raw;
  // Trimming comes before unescaping, so a line break at the edge of a name, still written as a
  // backslash and a letter, is kept.
  auto finish = [&values, &raw] {
    const std::string_view trimmed = text::trim(raw);
    std::string value;
    for (size_t i = 0; i < trimmed.size(); ++i) {
      char c = trimmed[i];
      if (c == '\\' && i + 1 < trimmed.size()) {
        c = trimmed[++i];
        if (c == 'n') c = '\n';
        else if (c == 'r') c = '\r';
      }
      value += c;
    }
    values.push_back(std::move(value));
    raw.clear();
  };
  for (size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] == ',') {
      finish();
      continue;
    }
    raw += answer[i];
    // The escaped pair is copied whole, so its comma cannot split: One\, Two, Three gives "One,
    // Two" and "Three".
    if (answer[i] == '\\' && i + 1 < answer.size()) raw += answer[++i];
  }
  // The last value has no comma after it, so it is finished here.
  finish();
  return values;
}

class Values {
 public:
  explicit Values(std::string_view answer) : values_(splitValues(answer)) {}

  std::optional<std::string_view> at(size_t index) const {
    if (index >= values_.size()) return std::nullopt;
    return values_[index];
  }

  // A value the record needs: a missing one is printed and reads "".
  std::string text(size_t index, const char* what) const {
    auto value = at(index);
    if (!value) log::failure(std::string("OSAScriptRemote ") + what, "no such value in the answer");
    return std::string(value.value_or(""));
  }

  // Seconds read as a truncated decimal number; a missing or bad value is printed and reads 0.
  int64_t seconds(size_t index, const char* what) const {
    auto value = at(index);
    if (value) {
      if (auto number = answer::readTruncatedNumber(*value)) return *number;
    }
    log::failure(std::string("OSAScriptRemote ") + what,
                 value ? "not a number: " + std::string(*value) : std::string("no such value in the answer"));
    return 0;
  }

 private:
  std::vector<std::string> values_;
};

}  // namespace

const std::vector<std::string>& escapeHandler() {
  // The backslash pair has to come first: run later, it would double the backslashes the other
  // pairs had just added, and splitValues would then take an escaped comma for a bare one.
  static const std::vector<std::string> lines = {
      "on esc(t)",
      "set t to t as text",
      R"as(repeat with r in {{"\\", "\\\\"}, {",", "\\,"}, {character id 10, "\\n"}, {character id 13, "\\r"}})as",
      "set AppleScript's text item delimiters to item 1 of r",
      "set p to text items of t",
      "set AppleScript's text item delimiters to item 2 of r",
      "set t to p as text",
      "end repeat",
      "set AppleScript's text item delimiters to \"\"",
      "return t",
      "end esc",
  };
  return lines;
}

const char* const kValueQuery =
    "get {my esc(artist of current track), my esc(name of current track), duration of current track, "
    "player state, player position, sound volume, shuffle enabled, song repeat}";

// An empty command still gets its own "-e", which adds a blank script line.
std::vector<std::string> buildCommand(const std::string& command) {
  std::vector<std::string> arguments{"osascript"};
  for (const std::string& line : escapeHandler()) arguments.insert(arguments.end(), {"-e", line});
  arguments.insert(arguments.end(),
                   {"-e", "tell app \"iTunes\"", "-e", command, "-e", kValueQuery, "-e", "end tell"});
  return arguments;
}

Json parseAnswer(std::string_view answer, int64_t nowMillis) {
  const Values values(answer);
  Json r = Json::object();
  r["artist"] = values.text(0, "artist");
  r["title"] = values.text(1, "title");
  r["duration"] = values.seconds(2, "duration");
  // A blank answer gets this far with three gaps logged, then throws.
  auto state = values.at(3);
  if (!state) throw ProcessRunError("osascript answer has no player state");
  r["playerState"] = *state == "playing" ? 1 : 0;
  r["position"] = values.seconds(4, "position");
  auto volume = values.at(5);
  // A missing or unreadable volume becomes 0 without a log line.
  r["volume"] = volume ? answer::readDecimalInt(*volume).value_or(0) : 0;
  r["shuffle"] = values.at(6) == "true";
  auto repeat = values.at(7);
  // Any mode other than "off" counts as repeat; a missing value counts as no repeat.
  r["repeat"] = repeat && *repeat != "off";
  r["lastStateFetch"] = nowMillis;
  return r;
}

}  // namespace brelvox::osascript
