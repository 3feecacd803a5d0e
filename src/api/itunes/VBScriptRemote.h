#pragma once
// The player backend for iTunes on Windows: every operation writes a small VBScript file into the
// temporary folder, runs it with cscript, deletes it, and the one JSON object it prints becomes the kept
// record.

#include "api/itunes/ITunesScriptRemote.h"

namespace brelvox {

class Settings;

// No lock: overlapping runs use script files of their own, each replaces the whole record, and the last
// to finish wins. Every failure is printed here and the operation returns normally with the record as
// it was; an answer without a JSON object gives the error record "No iTunes Connection".
class VBScriptRemote : public ITunesScriptRemote {
 public:
  // Nothing is read from the settings; starts nothing.
  explicit VBScriptRemote(Settings& settings, ProcessLauncherPtr launcher = nullptr, Clock clock = systemClock());

  void executeiTunesScript(const std::string& command) override;
  PlayerState getPlayerState() override;

 private:
  Json run(const std::string& command) override;
};

}  // namespace brelvox
