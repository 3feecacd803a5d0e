#include "api/itunes/OSAScriptAnswer.h"

#include "api/ProcessLauncher.h"
#include "platform/Log.h"
#include "platform/Text.h"

namespace brelvox::osascript {

namespace {

class Values {
 public:
  explicit Values(std::string_view answer) : pieces_(answer::splitSkippingEmpty(answer, ',')) {}

  // The trimmed value at index, when there is one.
  std::optional<std::string_view> at(size_t index) const {
    if (index >= pieces_.size()) return std::nullopt;
    return text::trim(pieces_[index]);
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
  std::vector<std::string_view> pieces_;
};

}  // namespace

const char* const kValueQuery =
    "get {artist of current track, name of current track, duration of current track, player state, "
    "player position, sound volume, shuffle enabled, song repeat}";

std::vector<std::string> buildCommand(const std::string& command) {
  return {"osascript", "-e", "tell app \"iTunes\"", "-e", command, "-e", kValueQuery, "-e", "end tell"};
}

Json parseAnswer(std::string_view answer, int64_t nowMillis) {
  const Values values(answer);
  Json r = Json::object();
  r["artist"] = values.text(0, "artist");
  r["title"] = values.text(1, "title");
  r["duration"] = values.seconds(2, "duration");
  auto state = values.at(3);
  if (!state) throw ProcessRunError("osascript answer has no player state");
  r["playerState"] = *state == "playing" ? 1 : 0;
  r["position"] = values.seconds(4, "position");
  auto volume = values.at(5);
  r["volume"] = volume ? answer::readDecimalInt(*volume).value_or(0) : 0;
  r["shuffle"] = values.at(6) == "true";
  auto repeat = values.at(7);
  r["repeat"] = repeat && *repeat != "off";
  r["lastStateFetch"] = nowMillis;
  return r;
}

}  // namespace brelvox::osascript
