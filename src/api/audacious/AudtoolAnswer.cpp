#include "api/audacious/AudtoolAnswer.h"

#include "api/PlayerStateRecord.h"
#include "api/ProcessLauncher.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace brelvox::audtool {

namespace {

// The non-empty lines. A carriage return before a line feed belongs to the line break, so a tool that
// ends its lines with CR LF gives the same values as one that ends them with LF.
std::vector<std::string_view> answerLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : answer::splitSkippingEmpty(text, '\n')) {
    if (line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Line index (0-based) of lines, when present.
const std::string_view* lineAt(const std::vector<std::string_view>& lines, size_t index) {
  return index < lines.size() ? &lines[index] : nullptr;
}

// Seconds read as a truncated decimal number; a missing or bad line is printed and reads 0.
int64_t seconds(const std::vector<std::string_view>& lines, size_t index, const char* what) {
  const std::string_view* line = lineAt(lines, index);
  if (!line) {
    log::failure(std::string("AudaciousRemote ") + what, "no answer line");
    return 0;
  }
  const std::string_view text = text::trim(*line);
  if (auto value = answer::readTruncatedNumber(text)) return *value;
  log::failure(std::string("AudaciousRemote ") + what, "not a number: " + std::string(text));
  return 0;
}

// True unless the line is exactly "off"; a missing line reads false.
bool switchedOn(const std::vector<std::string_view>& lines, size_t index) {
  const std::string_view* line = lineAt(lines, index);
  return line && text::trim(*line) != "off";
}

}  // namespace

const std::vector<std::string>& stateQueries() {
  static const std::vector<std::string> queries = {
      "current-song",   "current-song-length-seconds", "playback-status",        "current-song-output-length-seconds",
      "get-volume",     "playlist-repeat-status",      "playlist-shuffle-status",
  };
  return queries;
}

std::vector<std::string> buildCommand(const std::string& audToolPath, const std::vector<std::string>& actions) {
  std::vector<std::string> command{audToolPath};
  command.insert(command.end(), actions.begin(), actions.end());
  command.insert(command.end(), stateQueries().begin(), stateQueries().end());
  return command;
}

Song splitSong(std::string_view line) {
  if (line.find(" - ") == std::string_view::npos) return {"", std::string(line)};
  // At least two pieces: the separator has a space on each side of its hyphen.
  const auto pieces = answer::splitSkippingEmpty(line, '-');
  return {std::string(text::trim(pieces.front())), std::string(text::trim(pieces.back()))};
}

Json parseAnswer(std::string_view text, int64_t nowMillis, const std::string& noConnectionTitle) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return record::makeErrorRecord(noConnectionTitle, nowMillis);
  const auto lines = answerLines(trimmed);

  const Song song = splitSong(lines.front());
  const int64_t duration = seconds(lines, 1, "duration");
  const std::string_view* status = lineAt(lines, 2);
  if (!status) throw ProcessRunError("audtool answer has no playback status");
  const bool playing = text::trim(*status) == "playing";
  const int64_t position = seconds(lines, 3, "position");
  const std::string_view* volumeLine = lineAt(lines, 4);
  const int volume = volumeLine ? answer::readDecimalInt(text::trim(*volumeLine)).value_or(0) : 0;

  Json r = Json::object();
  r["artist"] = song.artist;
  r["title"] = song.title;
  r["duration"] = duration;
  r["position"] = position;
  r["playerState"] = playing ? 1 : 0;
  r["volume"] = volume;
  r["repeat"] = switchedOn(lines, 5);
  r["shuffle"] = switchedOn(lines, 6);
  r["lastStateFetch"] = nowMillis;
  return r;
}

}  // namespace brelvox::audtool
