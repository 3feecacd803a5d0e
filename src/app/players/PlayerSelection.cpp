// Player selection: a player name becomes the current backend. It runs on the hub's worker, since
// making a backend may already talk to its player.
#include "app/CommandHub.h"
#include "app/players/AudToolLocator.h"
#include "app/players/PlayerFactory.h"
#include "platform/Log.h"
#include "platform/system/OperatingSystem.h"

namespace brelvox {

void CommandHub::doSelectPlayer(const std::string& name) {
  playerState_.set(nullptr);
  lastSentVolume_ = -1;
  log::err("Selected Player: " + name);
  const std::string os = osName();
  const bool windows = os.find("win") != std::string::npos;
  const bool mac = !windows && os.find("mac") != std::string::npos;

  bool known = true;
  PlayerPtr backend;
  auto available = [&](const char* kind) { return PlayerFactory::available(kind); };

  if (name == "itunes") {
    settings_.put("player", name);
    if (windows && available("vbscript")) backend = PlayerFactory::create("vbscript", settings_, *this, {});
    if (mac && available("osascript")) backend = PlayerFactory::create("osascript", settings_, *this, {});
  } else if (name == "spotify" || name == "mpd") {
    settings_.put("player", name);
    backend = PlayerFactory::create(name, settings_, *this, {});
  } else if (name == "audacious") {
    if (available("audacious")) locateAudTool(settings_, os);
    settings_.put("player", name);
    backend = PlayerFactory::create(name, settings_, *this, {});
  } else if (name.rfind("remote", 0) == 0) {
    settings_.put("player", name);
    const std::string host = name == "remote" ? std::string() : name.substr(7);
    if (!host.empty()) log::err("Selected Remote host=" + host);
    backend = PlayerFactory::create("remote", settings_, *this, host);
  } else {
    known = false;
  }

  if (known) view().showSelectedPlayer(name);
  if (!backend) return;
  if (!keepRunning_) {
    // Made while the program was ending: it is never used.
    backend->interrupt();
    return;
  }
  // The player let go gets back the volume a fade holds down; the fade ends with it.
  releaseFadeHold();
  lastSentVolume_ = -1;
  PlayerPtr replaced = musicPlayerRemote();
  setMusicPlayerRemote(std::move(backend));
  // A call still running on the replaced backend (the poll loop's) need not wait on its player.
  if (replaced) replaced->interrupt();
}

}  // namespace brelvox
