#pragma once
// The web remote's server: the transport paths under /api/, the event websocket /events/ and the
// stored web files with the current cover under /. One object lives for the whole run; setState
// switches the HTTP server on and off on the same port.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/MusicPlayerRemote.h"
#include "app/web/ThisComputerNames.h"
#include "platform/http/HttpServer.h"
#include "platform/json/Json.h"

namespace brelvox {

class Application;
class Settings;

class WebServer {
 public:
  static constexpr int kDefaultPort = 6123;

  // Receives the code of the Spotify authorisation redirect and its "state" parameter, which ties it to
  // the authorisation request this program made; answers the page that says how it went.
  using AccessCodeTarget =
      std::function<std::string(const std::optional<std::string>& code, const std::optional<std::string>& state)>;
  // Given the current player, the target that takes the code when that player is the Spotify
  // backend, else an empty function.
  using AccessCodeLookup = std::function<AccessCodeTarget(const PlayerPtr& currentPlayer)>;

  // port 0 takes any free port (read it back with port() after setState(true)); later starts keep it.
  explicit WebServer(Application& application, int port = kDefaultPort);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The most recently constructed server (null once it is destroyed).
  static WebServer* instance();

  // on starts the HTTP server (nothing when it runs), off stops it, closing every websocket.
  // A failure is printed; this never throws.
  void setState(bool on);
  bool isRunning() const;
  int port() const;

  // The state message of the last poll pass, answered by the /api/ paths; set by the poll loop just
  // before it broadcasts the same message.
  void setLastState(PlayerState state);
  PlayerState lastState() const;

  // Sends the message's compact text to every connected event-websocket client without waiting. A
  // message with a kind replaces one of the same kind still waiting for a slow client.
  void broadcastJSONObject(const Json& message, const std::string& kind = {});
  // Applies one command message: "cmd", "shuffle", "repeat", "volume", "player", in that order.
  void handleWebSocketEvent(const Json& message);
  int sessionCount() const;

  // The flag messages sent when "Remote Transport Control" or "Remote Volume Control" is switched.
  static Json transportControlMessage(bool on);
  static Json volumeControlMessage(bool on);
  // A copy of the last state message (an empty object when there is none) with both control flags
  // read from the settings; what a new remote receives first.
  static Json welcomeMessage(const PlayerState& lastState, const Settings& settings);

  // A number that changes whenever the player hands out another cover (or none), for the state
  // message: the page fetches /artwork.png again when it changes. Called once a poll pass.
  int64_t artworkStamp(const Artwork& current);
  // What "/artwork.png" serves: the cover of the last stamp, so that a state message and the cover it
  // names always go together; before the first stamp, the player's cover.
  Artwork servedArtwork();

  // How the Spotify landing path reaches the Spotify backend; unset, no player takes the code.
  void setAccessCodeLookup(AccessCodeLookup lookup);

  class ApiServlet {
   public:
    explicit ApiServlet(WebServer& server) : server_(server) {}
    void doGet(const HttpServerRequest& request, HttpServerResponse& response);

   private:
    WebServer& server_;
  };

  class StaticResourceServlet {
   public:
    explicit StaticResourceServlet(WebServer& server) : server_(server) {}
    void doGet(const HttpServerRequest& request, HttpServerResponse& response);
    // The content type a stored file is served with.
    static std::string contentTypeFor(const std::string& target);

   private:
    void sendArtwork(HttpServerResponse& response);
    WebServer& server_;
    std::mutex artworkMutex_;
    Artwork encodedArtwork_;  // the cover last encoded, kept while the player hands out the same one
    std::string encodedPng_;
  };

  // One connection of the event websocket.
  class EventsWebSocket {
   public:
    explicit EventsWebSocket(WebServer& server) : server_(server) {}
    void onConnect(const WebSocketSessionPtr& session);
    void onText(const WebSocketSessionPtr& session, const std::string& text);
    void onClose(const WebSocketSessionPtr& session, int status, const std::string& reason);
    static constexpr int kClosePolicyViolation = 1008;

   private:
    // A browser's handshake (it carries an Origin) must name this computer in Host.
    bool mayDrive(const WebSocketSessionPtr& session);
    WebServer& server_;
    ThisComputerNames names_;
  };

  class EventsWebSocketServlet {
   public:
    static void configure(HttpServer& server, const std::string& pattern, EventsWebSocket& endpoint);
  };

 private:
  // The hub's operation named "play", "pause", "previous" or "next" (exact); false for any other text.
  bool runTransportCommand(const std::string& cmd);

  Application& application_;
  HttpServer httpServer_;
  ApiServlet apiServlet_{*this};
  StaticResourceServlet staticServlet_{*this};
  EventsWebSocket eventsWebSocket_{*this};

  mutable std::mutex sessionsMutex_;
  std::vector<WebSocketSessionPtr> sessions_;

  mutable std::mutex stateMutex_;
  PlayerState lastState_;
  AccessCodeLookup accessCodeLookup_;
  // Held, so that a new cover can never reuse the address of the one it replaces.
  Artwork stampedArtwork_;
  int64_t artworkStamp_ = 0;

  mutable std::mutex lifecycleMutex_;
  static std::atomic<WebServer*> instance_;
};

// Compact JSON text that never fails: bytes that are no UTF-8 become U+FFFD. With asciiOnly, every
// character past ASCII is written as a \u escape.
std::string compactJson(const Json& value, bool asciiOnly = false);

// For the web remote's paths, which answer GET and HEAD: true, with a 405 naming both sent, for any
// other method.
bool refuseUnlessGetOrHead(const HttpServerRequest& request, HttpServerResponse& response);

}  // namespace brelvox
