#pragma once

#include <string>

#include "api/MusicPlayerRemote.h"
#include "api/PlayerHost.h"

namespace brelvox {

class Settings;

// The application as its remote sources see it (web server, relay link, Ombrix link, controllers):
// the command hub, through which every transport and volume command passes, plus player selection.
// Its getPlayerState is the last state message of the poll loop, not a question to the player.
// The command hub implements it; tests give the sources a fake.
class Application : public MusicPlayerRemote, public PlayerHost {
 public:
  virtual void selectPlayer(const std::string& name) = 0;
  virtual std::string hostname() const = 0;
};

}  // namespace brelvox
