#pragma once
// What the command hub, the poll loop and the services tell the one who shows them (the window).
// Every call may come from any thread and must return at once: an implementation moves the change to
// its own thread. The defaults show nothing, so the hub runs without a window.

#include <string>

#include "platform/images/Artwork.h"

class QAction;

namespace brelvox {

// What one pass of the poll loop shows.
struct PassView {
  std::string trackText;  // artist, title and time, one per line
  int64_t duration = 0;
  int64_t position = 0;
  bool shuffle = false;
  bool repeat = false;
  std::string status;     // the remotes connected; empty: none
};

class HubView {
 public:
  virtual ~HubView() = default;
  virtual void showVolume(int) {}
  virtual void showFadeLevel(int) {}
  virtual void showPlayback(bool) {}
  virtual void showArtwork(const Artwork&) {}
  virtual void showPass(const PassView&) {}
  virtual void showShuttingDown() {}
  // The player chosen: "itunes", "spotify", "audacious", "mpd", "remote" or "remote-<host>".
  virtual void showSelectedPlayer(const std::string&) {}
  // A menu command ("openweb", "openvantrel") that a service makes usable or not.
  virtual void showCommandEnabled(const std::string&, bool) {}
  virtual void addGamepadItem(QAction*) {}
  virtual void removeGamepadItem(QAction*) {}
  virtual void showRemoteInstance(const std::string& /*name*/, const std::string& /*address*/) {}
  virtual void hideRemoteInstance(const std::string& /*address*/) {}
  // Offers url to the user; returns at once, the offer stays open on its own.
  virtual void browseTo(const std::string&) {}
};

}  // namespace brelvox
