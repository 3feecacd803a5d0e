// Player selection: a player name becomes the current backend.
#include <QAction>

#include "app/players/AudToolLocator.h"
#include "app/Brelvox.h"
#include "app/players/PlayerFactory.h"
#include "platform/Log.h"
#include "platform/system/OperatingSystem.h"

namespace brelvox {

void Brelvox::selectPlayer(const std::string& name) {
  playerState_.set(nullptr);
  log::err("Selected Player: " + name);
  const std::string os = osName();
  const bool windows = os.find("win") != std::string::npos;
  const bool mac = !windows && os.find("mac") != std::string::npos;

  QAction* item = nullptr;
  PlayerPtr backend;
  auto known = [&](const char* kind) { return PlayerFactory::available(kind); };

  if (name == "itunes") {
    settings_.put("player", name);
    item = itunesPlayerMenuItem_;
    if (windows && known("vbscript")) backend = PlayerFactory::create("vbscript", settings_, *this, {});
    if (mac && known("osascript")) backend = PlayerFactory::create("osascript", settings_, *this, {});
  } else if (name == "spotify" || name == "mpd") {
    settings_.put("player", name);
    item = name == "spotify" ? spotifyPlayerMenuItem_ : mpdPlayerMenuItem_;
    backend = PlayerFactory::create(name, settings_, *this, {});
  } else if (name == "audacious") {
    if (known("audacious")) locateAudTool(settings_, os);
    settings_.put("player", name);
    item = audaciousPlayerMenuItem_;
    backend = PlayerFactory::create(name, settings_, *this, {});
  } else if (name.rfind("remote", 0) == 0) {
    settings_.put("player", name);
    if (name == "remote") {
      item = remoteBrelvoxPlayerMenuItem_;
      backend = PlayerFactory::create("remote", settings_, *this, {});
    } else {
      const std::string host = name.substr(7);
      log::err("Selected Remote host=" + host);
      onGuiThread([this, host] {
        QAction* entry = getRemoteBrelvoxEntry(host);
        if (!entry) entry = createRemoteBrelvoxEntry(host, host);
        entry->setChecked(true);
      });
      backend = PlayerFactory::create("remote", settings_, *this, host);
    }
  }

  if (item) onGuiThread([item] { item->setChecked(true); });
  if (backend) setMusicPlayerRemote(std::move(backend));
}

}  // namespace brelvox
