#pragma once

#include <memory>
#include <string>

#include "api/MusicPlayerTrack.h"
#include "platform/images/Artwork.h"
#include "platform/json/Json.h"

class QWidget;

namespace brelvox {

// A player-state record. Records are never changed once handed out: a new state is a new object, so
// a reader always sees one whole record.
using PlayerState = std::shared_ptr<const Json>;

// The one interface through which every kind of player is directed. Calls arrive from several threads
// at once; every implementation accepts concurrent calls.
class MusicPlayerRemote {
 public:
  virtual ~MusicPlayerRemote() = default;

  // Asks the user in modal dialogs over parent for what the backend needs; called on the GUI thread.
  virtual void configure(QWidget* parent) = 0;
  // Adds a track found by searchLibrary; a track of another backend is ignored.
  virtual void enqueue(const TrackPtr& track) = 0;
  // The current cover at 256 x 256, or null when there is none.
  virtual Artwork getArtwork() = 0;
  // The current record, or null while the backend has none yet.
  virtual PlayerState getPlayerState() = 0;
  virtual void next() = 0;
  virtual void pause() = 0;
  virtual void play() = 0;
  virtual void previous() = 0;
  virtual TrackList searchLibrary(const std::string& text) = 0;
  virtual void setRepeat(bool on) = 0;
  virtual void setShuffle(bool on) = 0;
  virtual void setVolume(int volume) = 0;
  // Ends an exchange in progress at once and makes later ones fail without waiting on the player, so
  // that no player can hold the program's exit. Called from any thread, once, when the backend is done.
  virtual void interrupt() {}
};

using PlayerPtr = std::shared_ptr<MusicPlayerRemote>;

}  // namespace brelvox
