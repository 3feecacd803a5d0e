#pragma once

#include <functional>
#include <string>

#include "api/MusicPlayerRemote.h"
#include "api/PlayerHost.h"

namespace brelvox {

class Settings;

// Makes the backend of one kind of player: "mpd", "spotify", "audacious", "vbscript", "osascript",
// "remote" (host empty: from the settings).
class PlayerFactory {
 public:
  using Creator = std::function<PlayerPtr(Settings&, PlayerHost&, const std::string& host)>;

  static bool available(const std::string& kind);
  static PlayerPtr create(const std::string& kind, Settings& settings, PlayerHost& host, const std::string& remoteHost);
  // Replaces the creator of a kind (tests put recording backends in place of real ones) and returns
  // the one it replaced, so that it can be put back.
  static Creator override(const std::string& kind, Creator creator);
};

}  // namespace brelvox
