#pragma once
// The command message that remotes send (event websocket, relay channel): "cmd", "shuffle", "repeat",
// "volume" and "player", applied in that order through the command hub.

#include <string>

#include "platform/json/Json.h"

namespace brelvox {

class Application;

// play, pause, previous or next through the hub; false for any other text.
bool runTransportCommand(Application& application, const std::string& cmd);

// The first three keys need "remoteTransportControl", "volume" needs "remoteVolumeControl" (each true
// when unreadable); "player" needs nothing. A failure stops at the failing key and travels to the caller.
void applyCommandMessage(Application& application, const Json& message);

}  // namespace brelvox
