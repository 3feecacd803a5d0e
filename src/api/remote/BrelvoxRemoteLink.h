#pragma once
// What the remote-instance backend's threads share: the record, the host, the websocket client and
// the open session, the start-up and keep-alive threads and the cover. Every field is replaced whole
// under its own small lock; no lock is held while the network or another thread is waited for.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/FailureBackoff.h"
#include "api/remote/BrelvoxRemote.h"
#include "platform/json/Settings.h"
#include "platform/threads/Shared.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

class BrelvoxRemote::Link : public std::enable_shared_from_this<Link> {
 public:
  // shared: the application's settings, or null for a settings object of the link's own. owner is the
  // backend, compared with the host's current player and never called.
  Link(Settings* shared, PlayerHost& host, const MusicPlayerRemote* owner, std::optional<std::string> remoteHost,
       BrelvoxRemoteOptions options);
  ~Link();

  void startUp();
  // The backend is gone: the threads end at once.
  void release();

  void connect();
  void launchKeepAliveThread();
  void transmit(const Json& message);
  void setVolume(int volume);

  PlayerState state() const { return state_.get().record; }
  Artwork artwork();
  std::optional<std::string> eventsUrl() const;
  bool keepAliveRunning() const;

  Settings& settings() { return settings_; }
  // Stores the host under "brelvoxRemoteServer" and makes it the host.
  void setHost(const std::string& host);
  // Closes the session, then connects again after the reconnect delay on a thread of its own.
  void reconnectSoon();

  // The endpoint's callbacks, acted on only for the current attempt.
  void connected(const EventsWebSocket& endpoint, const WebSocketConnectionPtr& session);
  void received(const EventsWebSocket& endpoint, const std::string& text);
  void closed(const EventsWebSocket& endpoint, const std::string& reason);
  void failed(const EventsWebSocket& endpoint, const WebSocketConnectionPtr& session, const std::string& error);

 private:
  void run();
  bool isCurrent() const;
  bool mayRun() const;
  // Sleeps up to ms, or until a lost connection is due to be dialled again; false as soon as this
  // backend may no longer run.
  bool sleepWhileCurrent(int64_t ms);
  void linkLost();
  bool redialDue() const;
  bool isCurrentEndpoint(const EventsWebSocket& endpoint) const;
  void closeSessionQuietly();
  // Drops an open connection that has brought nothing for the silence time-out.
  void dropIfSilent();
  // Whether the host and port are this program's own web server; by the host's text alone, or also
  // by the addresses it resolves to.
  bool pointsAtItself(const std::string& host) const;
  bool resolvesToItself(const std::string& host) const;
  std::shared_ptr<WebSocketClient> startedClient();
  void stopClient();
  // A record made here, which has no cover.
  void setState(Json record);

  Settings ownSettings_;
  Settings& settings_;
  PlayerHost& host_;
  const MusicPlayerRemote* const owner_;
  const BrelvoxRemoteOptions options_;

  // The record, and for one from the other instance what its cover belongs to.
  struct Held {
    PlayerState record;
    std::optional<remote::CoverKey> cover;
  };
  Shared<Held> state_;
  std::atomic<uint64_t> connections_{0};  // connections opened so far
  Shared<std::optional<std::string>> remoteHost_;
  std::mutex clientMutex_;
  std::shared_ptr<WebSocketClient> client_;
  Shared<WebSocketConnectionPtr> session_;
  Shared<std::shared_ptr<EventsWebSocket>> endpoint_;
  std::atomic<int64_t> lastHeardMs_{0};  // steady clock, when the current session last brought something
  std::atomic<bool> lost_{false};        // the connection was lost and no answer came since
  FailureBackoff redialBackoff_;

  mutable std::mutex keepAliveMutex_;
  bool keepAliveLaunched_ = false;
  bool keepAliveRunning_ = false;

  std::atomic<bool> released_{false};
  StopSignal releasedSignal_;

  // The cover of one key, and the fetch in progress: a call that arrives meanwhile (the other instance
  // asking this one back, when the host names this computer) answers at once instead of waiting.
  std::mutex artworkMutex_;
  bool fetchingArtwork_ = false;
  std::optional<remote::CoverKey> artworkKey_;
  Artwork artwork_;
  FailureBackoff artworkBackoff_;
};

}  // namespace brelvox
