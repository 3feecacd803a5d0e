#pragma once

#include <string>

#include "platform/Clock.h"

namespace brelvox {

// How a Brelvox is started. The defaults are the program's; tests shorten intervals, move the settings
// file and keep the background threads from starting.
struct BrelvoxOptions {
  std::string settingsPath;           // empty: ".brelvox-settings.json" in the home folder
  bool settingsFileBroken = false;    // the file existed but held no JSON object: keep a copy at exit
  int pollIntervalMs = 1000;
  int fadeStepMs = 10;
  int fadeSettleMs = 3000;
  int volumeHoldMs = 5000;
  bool startPollLoop = true;
  int webServerPort = 6123;           // 0: any free port (tests)
  Clock clock = systemClock();
};

}  // namespace brelvox
