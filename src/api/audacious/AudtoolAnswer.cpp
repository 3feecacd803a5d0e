#include "api/audacious/AudtoolAnswer.h"

#include <optional>

#include "api/PlayerStateRecord.h"
#include "api/ProcessLauncher.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace brelvox::audtool {

namespace {

// The six value lines that end the answer, counted from its end: names may hold line breaks of their
// own, the values never do. The answer has no trailing line breaks.
constexpr size_t kValueLines = 6;

struct AnswerParts {
  std::string artist;
  std::string title;
  std::vector<std::string_view> values;  // duration, status, position, volume, repeat, shuffle
};

std::string joinLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    if (i > from) text += '\n';
    text += lines[i];
  }
  const size_t first = text.find_first_not_of("\r\n");
  const size_t last = text.find_last_not_of("\r\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// A carriage return before a line feed belongs to the line break, so a tool that ends its lines with
// CR LF gives the same values as one that ends them with LF. Empty value lines are skipped. The names
// come before the values, each followed by the song's length in milliseconds, which marks where it ends.
std::optional<AnswerParts> splitAnswer(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  AnswerParts parts;
  size_t namesEnd = lines.size();
  while (namesEnd > 0 && parts.values.size() < kValueLines) {
    --namesEnd;
    if (!lines[namesEnd].empty()) parts.values.insert(parts.values.begin(), lines[namesEnd]);
  }
  if (parts.values.size() < kValueLines) return std::nullopt;
  while (namesEnd > 0 && lines[namesEnd - 1].empty()) --namesEnd;
  if (namesEnd < 2) return std::nullopt;
  const size_t titleMark = namesEnd - 1;
  size_t artistMark = 0;
  while (artistMark < titleMark && lines[artistMark] != lines[titleMark]) ++artistMark;
  if (artistMark == titleMark) return std::nullopt;
  parts.artist = joinLines(lines, 0, artistMark);
  parts.title = joinLines(lines, artistMark + 1, titleMark);
  return parts;
}

// Seconds read as a truncated decimal number; a bad line is printed and reads 0.
int64_t seconds(std::string_view line, const char* what) {
  const std::string_view text = text::trim(line);
  if (auto value = answer::readTruncatedNumber(text)) return *value;
  log::failure(std::string("AudaciousRemote ") + what, "not a number: " + std::string(text));
  return 0;
}

// True unless the line is exactly "off".
bool switchedOn(std::string_view line) { return text::trim(line) != "off"; }

}  // namespace

const std::vector<std::string>& stateQueries() {
  static const std::vector<std::string> queries = {
      "current-song-tuple-data",  "artist",
      "current-song-length-frames",
      "current-song-tuple-data",  "title",
      "current-song-length-frames",
      "current-song-length-seconds",
      "playback-status",
      "current-song-output-length-seconds",
      "get-volume",
      "playlist-repeat-status",
      "playlist-shuffle-status",
  };
  return queries;
}

std::vector<std::string> buildCommand(const std::string& audToolPath, const std::vector<std::string>& actions) {
  std::vector<std::string> command{audToolPath};
  command.insert(command.end(), actions.begin(), actions.end());
  command.insert(command.end(), stateQueries().begin(), stateQueries().end());
  return command;
}

Json parseAnswer(std::string_view text, int64_t nowMillis, const std::string& noConnectionTitle) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return record::makeErrorRecord(noConnectionTitle, nowMillis);
  // Only the end is trimmed here: leading line breaks belong to the song text, which may be empty.
  const auto parts = splitAnswer(text.substr(0, text.find_last_not_of(" \t\r\n") + 1));
  if (!parts) throw ProcessRunError("audtool answer is incomplete: names or value lines are missing");
  const auto& values = parts->values;

  Json r = Json::object();
  r["artist"] = parts->artist;
  r["title"] = parts->title;
  r["duration"] = seconds(values[0], "duration");
  r["position"] = seconds(values[2], "position");
  r["playerState"] = text::trim(values[1]) == "playing" ? 1 : 0;
  r["volume"] = answer::readDecimalInt(text::trim(values[3])).value_or(0);
  r["repeat"] = switchedOn(values[4]);
  r["shuffle"] = switchedOn(values[5]);
  r["lastStateFetch"] = nowMillis;
  return r;
}

}  // namespace brelvox::audtool
