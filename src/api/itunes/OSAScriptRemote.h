#pragma once
// The player backend for iTunes on macOS: every operation runs osascript once with a short script on
// its command line (address iTunes, one command, ask for eight values) and the one-line answer becomes
// the kept record.

#include "api/itunes/ITunesScriptRemote.h"

namespace brelvox {

class Settings;

// No lock: runs may overlap, each replaces the whole record, and the last to finish wins. osascript that
// cannot be started, or an answer without the player state, throws ProcessRunError to the caller and
// leaves the record as it was.
class OSAScriptRemote : public ITunesScriptRemote {
 public:
  // Nothing is read from the settings; starts nothing.
  explicit OSAScriptRemote(Settings& settings, ProcessLauncherPtr launcher = nullptr, Clock clock = systemClock());

  void executeiTunesScript(const std::string& command) override;

 private:
  Json run(const std::string& command) override;
};

}  // namespace brelvox
