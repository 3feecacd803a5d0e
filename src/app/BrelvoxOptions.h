#pragma once

#include <string>

#include <functional>

#include "app/links/OmbrixConnection.h"
#include "platform/Clock.h"

namespace brelvox {

// How a Brelvox is started. The defaults are the program's; tests shorten intervals, move the settings
// file and keep the background threads from starting.
struct BrelvoxOptions {
  std::string settingsPath;           // empty: ".brelvox-settings.json" in the home folder
  bool settingsFileBroken = false;    // the file held no JSON object or was read in part: keep a copy at exit
  int pollIntervalMs = 1000;
  int coverWaitMs = 250;              // how long a pass waits for the player's cover
  int fadeStepMs = 10;
  int fadeSettleMs = 3000;
  int volumeHoldMs = 5000;
  bool startPollLoop = true;
  bool startMdns = true;
  int webServerPort = 6123;           // 0: any free port (tests)
  Clock clock = systemClock();
  // Where the Ombrix access-point device listens, and how the local address is found.
  std::string ombrixAccessPointUrl = "ws://10.10.10.1:81/";
  std::function<std::string()> localIP;
  OmbrixTimings ombrixTimings;
  // The relay's websocket address; empty: "wss://" + the setting "relayHost" + "/channel/".
  std::string relayUrl;
  int relayConnectDelayMs = 1000;
};

}  // namespace brelvox
