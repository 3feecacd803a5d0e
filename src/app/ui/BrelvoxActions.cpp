// The dispatcher of the window's action commands.
#include <QAction>
#include <QApplication>
#include <QMetaObject>
#include <QPushButton>

#include "app/Brelvox.h"
#include "app/web/WebHosts.h"
#include "platform/Log.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {

void Brelvox::actionPerformed(const std::string& command, bool checked) {
  log::err("Action Command: " + (command.empty() ? std::string("null") : command));
  try {
    if (command == "play") {
      play();
    } else if (command == "pause") {
      pause();
    } else if (command == "previous") {
      previous();
    } else if (command == "next") {
      next();
    } else if (command == "repeat") {
      requirePlayer()->setRepeat(checked);
    } else if (command == "shuffle") {
      requirePlayer()->setShuffle(checked);
    } else if (command == "exit") {
      // Queued, so the menu that delivered the command has returned before the window goes.
      postQueued(this, [this] { shutdown(); });
    } else if (command == "ombrix") {
      log::err(checked ? "Ombrix State ON" : "Ombrix State OFF");
      setOmbrixProtocol(checked);
    } else if (command == "alwaystop") {
      settings_.put("alwaysOnTop", checked);
      keepOnTop(checked);
    } else if (command == "about") {
      browseTo("https://" + settings_.getString(kMakerWebHostKey, kMakerWebHostDefault) + "/projects/brelvox/");
    } else if (command == "webserver") {
      setWebServerState(checked);
    } else if (command == "zephlink") {
      setZephlinkState(checked);
    } else if (command == "fadeout") {
      settings_.put("fadeOut", checked);
      setFadeControlsVisible(checked);
    } else if (command == "assert") {
      settings_.put("assertControl", checked);
    } else if (command == "openweb") {
      browseTo(webInterfaceURL());
    } else if (command == "openvantrel") {
      openVantrel();
    } else if (command == "lockskip") {
      settings_.put("lockSkip", checked);
    } else if (command.rfind("player-", 0) == 0) {
      selectPlayer(command.substr(7));
    } else if (command == "configure-player") {
      requirePlayer()->configure(this);
    } else if (command == "rtransport") {
      sendControlFlag("transportControl", checked);
      settings_.put("remoteTransportControl", checked);
    } else if (command == "rvolume") {
      sendControlFlag("volumeControl", checked);
      settings_.put("remoteVolumeControl", checked);
    } else if (command == "searchlibrary") {
      searchLibraryDialog();
    }
  } catch (const std::exception& e) {
    log::failure("Action " + command, e);
  }
}

void Brelvox::sendControlFlag(const char* key, bool value) {
  Json message = Json::object();
  message[key] = value;
  publishControlFlag(message);
}

}  // namespace brelvox
