/*
 * Turns a remote's JSON message into calls on the application. Each key is tested on its own, so
 * one message can carry several commands, and a message that is not an object changes nothing.
 */
#include "app/CommandMessage.h"

#include <algorithm>
#include <climits>

#include "app/Application.h"
#include "platform/json/Settings.h"

namespace brelvox {

bool runTransportCommand(Application& application, const std::string& cmd) {
  if (cmd == "play")
    application.play();
  else if (cmd == "pause")
    application.pause();
  else if (cmd == "previous")
    application.previous();
  else if (cmd == "next")
    application.next();
  else
    return false;
  return true;
}

void applyCommandMessage(Application& application, const Json& message) {
  Settings& settings = application.settings();
  auto transportAllowed = [&] { return settings.getBool("remoteTransportControl", true); };
  // A key given as null is present; its value then reads as the type's default ("" or false or 0).
  auto present = [&](const char* key) { return message.is_object() && message.contains(key); };

  // An unknown text is passed over: the false result is dropped and the keys after it still apply.
  if (present("cmd") && transportAllowed()) runTransportCommand(application, json::getString(message, "cmd"));
  if (present("shuffle") && transportAllowed()) application.setShuffle(json::getBool(message, "shuffle", false));
  if (present("repeat") && transportAllowed()) application.setRepeat(json::getBool(message, "repeat", false));
  // The 64-bit number is limited before it is narrowed, so 5000000000 becomes INT_MAX instead of
  // wrapping to 705032704.
  if (present("volume") && settings.getBool("remoteVolumeControl", true))
    application.setVolume(static_cast<int>(std::clamp<int64_t>(json::getInt(message, "volume", 0), INT_MIN, INT_MAX)));
  if (present("player")) application.selectPlayer(json::getString(message, "player", ""));
}

}  // namespace brelvox
