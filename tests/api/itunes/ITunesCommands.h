#pragma once

#include "api/MusicPlayerRemote.h"

namespace brelvox::test {

// Every transport, repeat and shuffle command once, twice play (always sent, whatever the record
// says), then a volume below 0 (sent as 0 unless the kept volume is 0).
inline void sendEveryITunesCommand(MusicPlayerRemote& remote) {
  remote.play();
  remote.play();
  remote.pause();
  remote.next();
  remote.previous();
  remote.setRepeat(true);
  remote.setRepeat(false);
  remote.setShuffle(true);
  remote.setShuffle(false);
  remote.setVolume(-3);
}

}  // namespace brelvox::test
