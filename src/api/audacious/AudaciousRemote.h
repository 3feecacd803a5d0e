#pragma once
// The player backend for Audacious: every operation runs its command-line tool audtool once, with one
// optional action and the state queries, and the answer becomes the kept record.

#include <string>
#include <vector>

#include "api/ProcessLauncher.h"

namespace brelvox {

class Settings;

// No lock: runs may overlap, each replaces the whole record, and the last to finish wins. A tool that
// cannot be started, or an answer without its playback-status line, throws ProcessRunError to the caller
// and leaves the record as it was.
class AudaciousRemote : public ProcessPlayerRemote {
 public:
  // Reads "audToolPath" (default "audtool", looked up on the search path); starts nothing.
  explicit AudaciousRemote(Settings& settings, ProcessLauncherPtr launcher = nullptr, Clock clock = systemClock());

  // One run of the tool with the given action arguments; the answer replaces the kept record.
  void executeAudtoolCommand(const std::vector<std::string>& actions);

  void next() override;
  void pause() override;
  void play() override;
  void previous() override;
  void setRepeat(bool on) override;
  void setShuffle(bool on) override;

  const std::string& audToolPath() const { return audToolPath_; }

 private:
  Json fetchState() override;
  void sendVolume(int level) override;
  Json run(const std::vector<std::string>& actions);

  std::string audToolPath_;
};

}  // namespace brelvox
