#pragma once
// The player backend that directs another instance of this program: a client of its event websocket
// ("/events/" on port 6123) whose state messages become this backend's record as they arrive, which
// sends it command messages, and which fetches its cover from "/artwork.png". A start-up thread
// connects one second after construction; a keep-alive thread reconnects every 10 seconds while this
// backend is the current player and the application runs (sooner after a lost connection), and stops
// the websocket client when it ends.
//
// The threads share the backend's state through a Link that they keep alive, so the backend itself may
// be released at any time (its threads then end within a moment); create it with std::make_shared.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/MusicPlayerRemote.h"
#include "api/PlayerHost.h"
#include "api/remote/RemoteInstance.h"
#include "platform/Clock.h"
#include "platform/net/WebSocketClient.h"

namespace brelvox {

class Settings;

// Intervals and the peer's port, the defaults those of the program; tests shorten them.
struct BrelvoxRemoteOptions {
  int port = 6123;
  int64_t startUpDelayMs = 1000;
  int64_t keepAliveIntervalMs = 10000;
  int64_t reconnectDelayMs = 1000;  // between closing the old connection and the new attempt in configure
  int64_t connectTimeoutMs = 10000;  // an attempt without an answer fails after this long
  // An open connection without a message for this long is dropped as silent, and the record becomes an
  // error record saying so; the other instance sends its state every second.
  int64_t silenceTimeoutMs = 3000;
  // After the connection is lost or an attempt fails, the next attempt comes this long after, without
  // waiting for the keep-alive check; doubled at each further failure up to redialMaxMs, and started
  // over once the other instance answers again.
  int64_t redialMs = 1000;
  int64_t redialMaxMs = 4000;
  // After a cover that could not be had, the same address is asked again only after this long,
  // doubled at each further failure up to artworkRetryMaxMs.
  int64_t artworkRetryMs = 2000;
  int64_t artworkRetryMaxMs = 60000;
  // The port this program's own web server answers on: this computer at that port is not another
  // instance, by whatever name, so the host's addresses are looked up before every attempt.
  int ownPort = 6123;
  remote::HostResolver resolve = remote::systemResolver(5000);
  Clock clock = systemClock();
};

class BrelvoxRemote : public MusicPlayerRemote {
 public:
  class Link;

  // The websocket endpoint of one connection attempt; it forwards the websocket client's callbacks to
  // the backend while its attempt is the current one and ignores them (closing its connection) once a
  // newer attempt has replaced it.
  class EventsWebSocket : public std::enable_shared_from_this<EventsWebSocket> {
   public:
    explicit EventsWebSocket(std::weak_ptr<Link> backend) : backend_(std::move(backend)) {}
    void onConnect(const WebSocketConnectionPtr& session);
    void onText(const WebSocketConnectionPtr& session, const std::string& text);
    void onClose(const WebSocketConnectionPtr& session, int status, const std::string& reason);
    void onError(const WebSocketConnectionPtr& session, const std::string& error);
    WebSocketClientHandlers handlers();
    // Whether the attempt is still waiting for its outcome.
    bool pending() const { return pending_; }
    void resolved() { pending_ = false; }

   private:
    std::weak_ptr<Link> backend_;
    std::atomic<bool> pending_{true};
  };

  // For the plain player name "remote": the host is the setting "brelvoxRemoteServer" (null counts as
  // "127.0.0.1"); without the key there is no host until configure gives one.
  BrelvoxRemote(Settings& settings, PlayerHost& host, BrelvoxRemoteOptions options = {});
  // For a peer found on the network: the host given, with a settings object of its own.
  BrelvoxRemote(Settings& settings, PlayerHost& host, const std::string& remoteHost, BrelvoxRemoteOptions options = {});
  ~BrelvoxRemote() override;
  BrelvoxRemote(const BrelvoxRemote&) = delete;
  BrelvoxRemote& operator=(const BrelvoxRemote&) = delete;

  // One connection attempt; its outcome arrives later through the endpoint's callbacks.
  void connect();
  void launchKeepAliveThread();
  // Sends the object's compact text on the open connection without waiting; nothing without one.
  void transmit(const Json& message);

  // The event address, or nullopt while no host is known.
  std::optional<std::string> eventsUrl() const;
  bool keepAliveRunning() const;

  void configure(QWidget* parent) override;
  void enqueue(const TrackPtr& track) override;
  Artwork getArtwork() override;
  PlayerState getPlayerState() override;
  void next() override;
  void pause() override;
  void play() override;
  void previous() override;
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override;
  void setShuffle(bool on) override;
  void setVolume(int volume) override;

 private:
  BrelvoxRemote(Settings* shared, PlayerHost& host, std::optional<std::string> remoteHost, BrelvoxRemoteOptions options);

  std::shared_ptr<Link> link_;
};

}  // namespace brelvox
