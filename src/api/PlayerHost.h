#pragma once

#include <string>

#include "api/MusicPlayerRemote.h"

namespace brelvox {

class Settings;

// What the backends may ask of the application: the settings object, the current player, whether the
// application still runs, the URL dialog for addresses offered to the user, and a poll pass soon.
class PlayerHost {
 public:
  virtual ~PlayerHost() = default;
  virtual Settings& settings() = 0;
  virtual PlayerPtr currentPlayer() const = 0;
  virtual bool isRunning() const = 0;
  virtual void browseTo(const std::string& url) = 0;
  // The current player has a new state that no poll asked for (another instance pushes its own): the
  // next pass comes soon instead of a period after the last one. Returns at once.
  virtual void playerStateArrived() {}
};

}  // namespace brelvox
