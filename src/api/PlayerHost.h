#pragma once

#include <string>

#include "api/MusicPlayerRemote.h"

namespace brelvox {

class Settings;

// What the backends may ask of the application: the settings object, the current player, whether the
// application still runs, and the URL dialog for addresses offered to the user.
class PlayerHost {
 public:
  virtual ~PlayerHost() = default;
  virtual Settings& settings() = 0;
  virtual PlayerPtr currentPlayer() const = 0;
  virtual bool isRunning() const = 0;
  virtual void browseTo(const std::string& url) = 0;
};

}  // namespace brelvox
