// The web server over a recording application, driven by the browser tests through standard input.
// Prints "EVENT " and one JSON object per line: {"port":N} once started, {"call":"next"} for every
// hub call, {"done":"<op>"} after each command. Commands, one JSON object per line:
//   {"op":"state","state":{...}}              what the poll loop does with a state message
//   {"op":"cover","width":N}                  the player's cover becomes a red N by N image (0: none)
//   {"op":"flag","key":"transportControl","value":false}   what the window's option does
//   {"op":"server","on":false}                the "Enable HTTP/WS Server" option
//   {"op":"quit"}
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QImage>

#include "app/web/WebServer.h"
#include "platform/json/Json.h"
#include "platform/Log.h"
#include "support/FakeApplication.h"

using namespace brelvox;

namespace {
void event(const Json& body) { log::out("EVENT " + body.dump()); }
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  test::FakeApplication application;
  application.afterCall = [](const std::string& call) { event({{"call", call}}); };
  WebServer server(application, 0);
  server.setState(true);
  if (!server.isRunning()) return 1;
  event({{"port", server.port()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<Json> command = json::parse(line);
    if (!command || !command->is_object()) continue;
    std::string op = json::getString(*command, "op");
    if (op == "state") {
      Json message = (*command)["state"];
      message["artworkStamp"] = server.artworkStamp(application.getArtwork());
      auto state = std::make_shared<const Json>(std::move(message));
      application.setLastState(state);
      server.setLastState(state);
      server.broadcastJSONObject(*state);
    } else if (op == "cover") {
      int width = static_cast<int>(json::getInt(*command, "width", 0));
      Artwork art;
      if (width > 0) {
        auto image = std::make_shared<QImage>(width, width, QImage::Format_RGB32);
        image->fill(Qt::red);
        art = image;
      }
      application.player->setArtwork(art);
    } else if (op == "flag") {
      std::string key = json::getString(*command, "key");
      bool value = json::getBool(*command, "value", true);
      application.settings().put(key == "transportControl" ? "remoteTransportControl" : "remoteVolumeControl", value);
      server.broadcastJSONObject(key == "transportControl" ? WebServer::transportControlMessage(value)
                                                           : WebServer::volumeControlMessage(value));
    } else if (op == "server") {
      server.setState(json::getBool(*command, "on", true));
    } else if (op == "quit") {
      break;
    }
    event({{"done", op}});
  }
  server.setState(false);
  return 0;
}
