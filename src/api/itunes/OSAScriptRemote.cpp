#include "api/itunes/OSAScriptRemote.h"

#include "api/itunes/OSAScriptAnswer.h"
#include "platform/Log.h"

namespace brelvox {

OSAScriptRemote::OSAScriptRemote(Settings&, ProcessLauncherPtr launcher, Clock clock)
    : ProcessPlayerRemote(std::move(launcher), std::move(clock), "No iTunes Connection") {}

Json OSAScriptRemote::run(const std::string& command) {
  auto answer = launch(osascript::buildCommand(command));
  // The answer ends with its own line break; one is added only when it has none.
  const std::string data = "DATA: " + answer.value_or("null");
  if (data.back() == '\n')
    log::errPart(data);
  else
    log::err(data);
  if (!answer) throw ProcessRunError("osascript could not be started");
  return osascript::parseAnswer(*answer, state_.now());
}

void OSAScriptRemote::executeiTunesScript(const std::string& command) { state_.set(run(command)); }

Json OSAScriptRemote::fetchState() { return run(""); }

void OSAScriptRemote::next() { executeiTunesScript("play next track"); }
void OSAScriptRemote::previous() { executeiTunesScript("play previous track"); }
void OSAScriptRemote::play() { executeiTunesScript("play"); }
void OSAScriptRemote::pause() { executeiTunesScript("pause"); }

void OSAScriptRemote::setRepeat(bool on) {
  executeiTunesScript(on ? "set song repeat to all" : "set song repeat to off");
}

void OSAScriptRemote::setShuffle(bool on) {
  executeiTunesScript(on ? "set shuffle enabled to true" : "set shuffle enabled to false");
}

void OSAScriptRemote::sendVolume(int level) { executeiTunesScript("set sound volume to " + std::to_string(level)); }

}  // namespace brelvox
