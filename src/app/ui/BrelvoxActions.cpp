// The dispatcher of the window's action commands.
#include <QAction>
#include <QApplication>
#include <QMetaObject>
#include <QPushButton>

#include "app/Brelvox.h"
#include "app/ui/LibrarySearch.h"
#include "app/web/WebHosts.h"
#include "platform/Log.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {

// Menu items and transport buttons both arrive here, through the lambdas connected in addItem and
// buildLayout. The checked argument is the state after the click, so a toggle passes its new value
// straight on; plain commands ignore it. A command that matches no branch leaves only its log
// line.
void Brelvox::actionPerformed(const std::string& command, bool checked) {
  log::err("Action Command: " + (command.empty() ? std::string("null") : command));
  try {
    if (command == "play") {
      hub_->play();
    } else if (command == "pause") {
      hub_->pause();
    } else if (command == "previous") {
      hub_->previous();
    } else if (command == "next") {
      hub_->next();
    } else if (command == "repeat") {
      hub_->setRepeat(checked);
    } else if (command == "shuffle") {
      hub_->setShuffle(checked);
    } else if (command == "exit") {
      // Queued, so the menu that delivered the command has returned before the window goes.
      postQueued(this, [this] { shutdown(); });
    } else if (command == "ombrix") {
      log::err(checked ? "Ombrix State ON" : "Ombrix State OFF");
      services_->setOmbrixProtocol(checked);
    } else if (command == "alwaystop") {
      settings_.put("alwaysOnTop", checked);
      keepOnTop(checked);
    } else if (command == "about") {
      // Opening an address goes through browseTo, which shows it in a dialog first.
      browseTo("https://" + settings_.getString(kMakerWebHostKey, kMakerWebHostDefault) + "/projects/brelvox/");
    } else if (command == "webserver") {
      services_->setWebServerState(checked);
    } else if (command == "zephlink") {
      services_->setZephlinkState(checked);
    } else if (command == "fadeout") {
      settings_.put("fadeOut", checked);
      setFadeControlsVisible(checked);
    } else if (command == "assert") {
      settings_.put("assertControl", checked);
    } else if (command == "openweb") {
      browseTo(services_->webInterfaceURL());
    } else if (command == "openvantrel") {
      // An empty URL opens no dialog at all.
      if (const std::string url = services_->vantrelURL(); !url.empty()) browseTo(url);
    } else if (command == "lockskip") {
      settings_.put("lockSkip", checked);
    } else if (command.rfind("player-", 0) == 0) {
      // Dropping the seven characters of "player-" leaves the name the hub selects by:
      // "player-remote-studio" becomes "remote-studio". "configure-player" does not begin with the
      // prefix, so it still reaches its own branch.
      hub_->selectPlayer(command.substr(7));
    } else if (command == "configure-player") {
      hub_->configure(this);
    } else if (command == "rtransport") {
      services_->sendControlFlag("transportControl", checked);
      settings_.put("remoteTransportControl", checked);
    } else if (command == "rvolume") {
      services_->sendControlFlag("volumeControl", checked);
      settings_.put("remoteVolumeControl", checked);
    } else if (command == "searchlibrary") {
      searchLibraryDialog();
    }
  } catch (const std::exception& e) {
    // Stops a failing command here, so that a std::exception does not travel out through Qt's
    // signal delivery and event loop.
    log::failure("Action " + command, e);
  }
}

void Brelvox::searchLibraryDialog() {
  std::vector<TrackPtr> tracks = LibrarySearch::showDialog(this, "Enqueue", *hub_);
  const size_t count = tracks.size();
  if (!hub_->enqueueSelection(std::move(tracks))) LibrarySearch::showNotEnqueued(this, count);
}

}  // namespace brelvox
