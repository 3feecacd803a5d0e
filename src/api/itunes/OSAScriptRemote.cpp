/*
 * Sends one AppleScript command per run through osascript, logs the raw answer and parses it into
 * a record, which executeiTunesScript then stores.
 */
#include "api/itunes/OSAScriptRemote.h"

#include "api/itunes/OSAScriptAnswer.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

// The base class keeps a reference to this table, so it must outlive the backends. The volume text
// ends in a space because the level is appended: "set sound volume to 40".
const ITunesScriptRemote::Commands kAppleScript = {
    "play next track",
    "play previous track",
    "play",
    "pause",
    "set song repeat to all",
    "set song repeat to off",
    "set shuffle enabled to true",
    "set shuffle enabled to false",
    "set sound volume to ",
};

}  // namespace

OSAScriptRemote::OSAScriptRemote(Settings&, ProcessLauncherPtr launcher, Clock clock)
    : ITunesScriptRemote(std::move(launcher), std::move(clock), kAppleScript) {}

Json OSAScriptRemote::run(const std::string& command) {
  auto answer = launch(osascript::buildCommand(command));
  // The answer ends with its own line break; one is added only when it has none.
  const std::string data = "DATA: " + answer.value_or("null");
  if (data.back() == '\n')
    log::errPart(data);
  else
    log::err(data);
  // Thrown after the logging, so a failed start still leaves "DATA: null" in the log.
  if (!answer) throw ProcessRunError("osascript could not be started");
  return osascript::parseAnswer(*answer, state_.now());
}

void OSAScriptRemote::executeiTunesScript(const std::string& command) { state_.set(run(command)); }

}  // namespace brelvox
