#pragma once
// What the two iTunes backends share: every operation is one script command for iTunes, always sent;
// only the volume is first compared with the kept record.

#include <string>

#include "api/ProcessLauncher.h"

namespace brelvox {

class ITunesScriptRemote : public ProcessPlayerRemote {
 public:
  // The command texts of one scripting language; the volume command is followed by the level.
  struct Commands {
    const char* next;
    const char* previous;
    const char* play;
    const char* pause;
    const char* repeatOn;
    const char* repeatOff;
    const char* shuffleOn;
    const char* shuffleOff;
    const char* volume;
  };

  // One run of a script holding the command; the answer replaces the kept record.
  virtual void executeiTunesScript(const std::string& command) = 0;

  void next() override { executeiTunesScript(commands_.next); }
  void pause() override { executeiTunesScript(commands_.pause); }
  void play() override { executeiTunesScript(commands_.play); }
  void previous() override { executeiTunesScript(commands_.previous); }
  void setRepeat(bool on) override { executeiTunesScript(on ? commands_.repeatOn : commands_.repeatOff); }
  void setShuffle(bool on) override { executeiTunesScript(on ? commands_.shuffleOn : commands_.shuffleOff); }

 protected:
  ITunesScriptRemote(ProcessLauncherPtr launcher, Clock clock, const Commands& commands)
      : ProcessPlayerRemote(std::move(launcher), std::move(clock), "iTunes", kNoConnection), commands_(commands) {}

  static constexpr const char* kNoConnection = "No iTunes Connection";

  // The poll's run: the empty command.
  Json fetchState() override { return run(""); }
  void sendVolume(int level) override { executeiTunesScript(commands_.volume + std::to_string(level)); }
  // One run of the tool with the command; returns the next record or throws.
  virtual Json run(const std::string& command) = 0;

 private:
  const Commands& commands_;
};

}  // namespace brelvox
