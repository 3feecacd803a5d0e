#include "api/audacious/AudaciousRemote.h"

#include "api/audacious/AudtoolAnswer.h"
#include "platform/json/Settings.h"

namespace brelvox {

namespace {

const char* const kNoConnection = "No Audacious Connection";

// The kept record's "playerState" as an integer, when it reads as one.
std::optional<int64_t> playerState(const PlayerState& kept) {
  const Json* value = kept ? json::find(*kept, "playerState") : nullptr;
  return value ? json::readInt(*value) : std::nullopt;
}

bool keptFlag(const PlayerState& kept, const char* key) { return kept && json::getBool(*kept, key, false); }

}  // namespace

AudaciousRemote::AudaciousRemote(Settings& settings, ProcessLauncherPtr launcher, Clock clock)
    : ProcessPlayerRemote(std::move(launcher), std::move(clock), "Audacious", kNoConnection),
      audToolPath_(settings.getString("audToolPath", "audtool")) {}

Json AudaciousRemote::run(const std::vector<std::string>& actions) {
  auto answer = launch(audtool::buildCommand(audToolPath_, actions));
  if (!answer) throw ProcessRunError("audtool could not be started: " + audToolPath_);
  return audtool::parseAnswer(*answer, state_.now(), kNoConnection);
}

void AudaciousRemote::executeAudtoolCommand(const std::vector<std::string>& actions) { state_.set(run(actions)); }

Json AudaciousRemote::fetchState() { return run({}); }

void AudaciousRemote::next() { executeAudtoolCommand({"playlist-advance"}); }

void AudaciousRemote::previous() { executeAudtoolCommand({"playlist-reverse"}); }

// An unreadable state counts as not playing here, so play is sent; pause needs an exact 1 and
// sends nothing in that case.
void AudaciousRemote::play() {
  auto state = playerState(state_.get());
  if (!state || *state == 0) executeAudtoolCommand({"playback-play"});
}

void AudaciousRemote::pause() {
  if (playerState(state_.get()) == 1) executeAudtoolCommand({"playback-pause"});
}

// The command flips the setting, so it goes out when the kept flag differs: with true kept,
// setRepeat(true) sends nothing. A missing flag counts as false.
void AudaciousRemote::setRepeat(bool on) {
  if (on != keptFlag(state_.get(), "repeat")) executeAudtoolCommand({"playlist-repeat-toggle"});
}

void AudaciousRemote::setShuffle(bool on) {
  if (on != keptFlag(state_.get(), "shuffle")) executeAudtoolCommand({"playlist-shuffle-toggle"});
}

void AudaciousRemote::sendVolume(int level) { executeAudtoolCommand({"set-volume", std::to_string(level)}); }

}  // namespace brelvox
