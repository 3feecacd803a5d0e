#include "api/remote/BrelvoxRemoteLink.h"

#include <algorithm>
#include <chrono>

#include "api/PlayerStateRecord.h"
#include "api/remote/RemoteInstance.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

// Longest single sleep of the keep-alive thread, and so roughly how late it notices a player
// change or a silent peer.
constexpr int64_t kCheckSliceMs = 100;

// Silence is measured on the steady clock, so setting the computer's time cannot make a live
// connection look silent.
int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One line without indentation; invalid UTF-8 is replaced instead of making dump throw.
std::string compact(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

BrelvoxRemote::Link::Link(Settings* shared, PlayerHost& host, const MusicPlayerRemote* owner,
                          std::optional<std::string> remoteHost, BrelvoxRemoteOptions options)
    : settings_(shared ? *shared : ownSettings_),
      host_(host),
      owner_(owner),
      options_(std::move(options)),
      remoteHost_(std::move(remoteHost)),
      redialBackoff_(options_.redialMs, options_.redialMaxMs),
      artworkBackoff_(options_.artworkRetryMs, options_.artworkRetryMaxMs) {}

BrelvoxRemote::Link::~Link() {
  std::shared_ptr<WebSocketClient> client;
  {
    std::lock_guard lock(clientMutex_);
    client = std::move(client_);
  }
  // The last holder may be a callback on the client's own thread, which cannot stop (join) it.
  if (client && client->onClientThread())
    TaskRunner::shared().run("BrelvoxRemote stop", [client = std::move(client)]() mutable { client->stop(); });
}

void BrelvoxRemote::Link::startUp() {
  TaskRunner::shared().run("BrelvoxRemote start-up", [self = shared_from_this()] {
    if (!self->releasedSignal_.sleepFor(self->options_.startUpDelayMs)) return;
    try {
      self->connect();
    } catch (...) {
    }
  });
}

// The flag is set before the sleepers are woken, so a keep-alive thread that wakes up already
// finds mayRun false.
void BrelvoxRemote::Link::release() {
  released_ = true;
  releasedSignal_.stop();
}

// owner_ is compared by address only. Testing released_ first matters because a later player could
// be allocated at the address of the destroyed backend.
bool BrelvoxRemote::Link::isCurrent() const { return !released_ && host_.currentPlayer().get() == owner_; }

bool BrelvoxRemote::Link::mayRun() const { return isCurrent() && host_.isRunning(); }

bool BrelvoxRemote::Link::sleepWhileCurrent(int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (mayRun()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (!releasedSignal_.sleepFor(std::min<int64_t>(left.count(), kCheckSliceMs))) return false;
    dropIfSilent();
    if (redialDue()) return true;
  }
  return false;
}

void BrelvoxRemote::Link::linkLost() {
  lost_ = true;
  redialBackoff_.failed(eventsUrl().value_or(""), steadyMillis());
}

bool BrelvoxRemote::Link::redialDue() const {
  if (!lost_ || !redialBackoff_.mayTry(eventsUrl().value_or(""), steadyMillis())) return false;
  auto session = session_.get();
  auto endpoint = endpoint_.get();
  return (!session || !session->isOpen()) && !(endpoint && endpoint->pending());
}

std::optional<std::string> BrelvoxRemote::Link::eventsUrl() const {
  auto host = remoteHost_.get();
  if (!host || !remote::isPlainHost(*host)) return std::nullopt;
  return remote::eventsUrl(*host, options_.port);
}

void BrelvoxRemote::Link::setState(Json record) { state_.set({std::make_shared<const Json>(std::move(record)), {}}); }

// Creates the client on first use. start is called for each attempt because an ending keep-alive
// thread may have stopped the client since the last one.
std::shared_ptr<WebSocketClient> BrelvoxRemote::Link::startedClient() {
  std::lock_guard lock(clientMutex_);
  if (!client_) {
    WebSocketClientOptions options;
    options.connectTimeoutMs = options_.connectTimeoutMs;
    options.threadName = "BrelvoxRemote";
    client_ = std::make_shared<WebSocketClient>(options);
  }
  client_->start();
  return client_;
}

void BrelvoxRemote::Link::stopClient() {
  std::shared_ptr<WebSocketClient> client;
  {
    std::lock_guard lock(clientMutex_);
    client = client_;
  }
  // Called without clientMutex_, since stopping joins the client's thread and would otherwise hold
  // up anyone needing the lock.
  if (client) client->stop();
}

void BrelvoxRemote::Link::connect() {
  auto host = remoteHost_.get();
  if (!host) {
    setState(remote::connectionRecord("Configure Target Host", options_.clock(), false));
    return;
  }
  // Its own state messages would come back as this backend's record, its cover path would ask this
  // backend again, and each command would come back as a command to send again, for good.
  if (resolvesToItself(*host)) {
    log::failure("BrelvoxRemote connect", *host + " is this computer, not another instance");
    setState(remote::connectionRecord(*host + " is this computer: choose another instance", options_.clock(), true));
    return;
  }
  try {
    const std::string url = remote::eventsUrl(*host, options_.port);
    auto endpoint = std::make_shared<EventsWebSocket>(weak_from_this());
    endpoint_.set(endpoint);
    // Started before the keep-alive thread is looked at, so a thread that is just ending still stops it.
    auto client = startedClient();
    launchKeepAliveThread();
    TaskRunner::shared().run("BrelvoxRemote connect", [client, endpoint, url] {
      try {
        client->connect(url, endpoint->handlers());
        endpoint->resolved();
      } catch (const std::exception& e) {
        endpoint->resolved();
        endpoint->onError(nullptr, e.what());
      }
    });
    log::out("Connecting to : " + url);
  } catch (const std::exception& e) {
    log::failure("BrelvoxRemote connect", e);
    setState(remote::connectionRecord(std::string(e.what()), options_.clock(), true));
  }
}

// The flag is tested and set under one lock, so two simultaneous connects cannot start two loops.
// Reconnects made by the loop itself also come through here and return at the first test.
// keepAliveLaunched_ only selects the log text.
void BrelvoxRemote::Link::launchKeepAliveThread() {
  std::lock_guard lock(keepAliveMutex_);
  if (keepAliveRunning_) {
    log::err("BrelvoxRemote - Keep alive thread already active, no need to launch another");
    return;
  }
  log::err(keepAliveLaunched_ ? "BrelvoxRemote - Keep alive thread is dead, but exists, launching new one"
                              : "BrelvoxRemote - Keep alive thread is null, launching now");
  keepAliveLaunched_ = keepAliveRunning_ = true;
  TaskRunner::shared().run("BrelvoxRemote keep-alive", [self = shared_from_this()] { self->run(); });
}

bool BrelvoxRemote::Link::keepAliveRunning() const {
  std::lock_guard lock(keepAliveMutex_);
  return keepAliveRunning_;
}

void BrelvoxRemote::Link::run() {
  while (mayRun()) {
    // The wait comes first, so a new attempt gets a full interval before its connection is looked
    // at.
    if (!sleepWhileCurrent(options_.keepAliveIntervalMs)) break;
    try {
      auto session = session_.get();
      auto endpoint = endpoint_.get();
      // An attempt still under way is left to finish: replacing it would never let a slow handshake end.
      if ((!session || !session->isOpen()) && !(endpoint && endpoint->pending())) {
        log::err("BrelvoxRemote - No connection detected by keep alive reconnecting...");
        closeSessionQuietly();
        connect();
      }
    } catch (const std::exception& e) {
      log::failure("BrelvoxRemote keep alive", e);
    }
  }
  {
    // From here on a connect launches a new thread, which stops the client again after it.
    std::lock_guard lock(keepAliveMutex_);
    keepAliveRunning_ = false;
  }
  log::errPart("BrelvoxRemote - Stopping websocketClient....");
  try {
    stopClient();
    log::err("DONE");
  } catch (const std::exception& e) {
    log::failure("BrelvoxRemote stop", e);
  }
  log::err("BrelvoxRemote - Exiting Keep Alive Thread!");
}

// Taking the session out in one step lets only one of several threads close it, and a close
// callback that comes back here finds nothing left to do.
void BrelvoxRemote::Link::closeSessionQuietly() {
  auto session = session_.exchange(nullptr);
  if (!session) return;
  try {
    session->close();
  } catch (...) {
  }
}

// The port counts too: with ownPort 6123, a peer on this computer at port 6200 is accepted as
// another instance.
bool BrelvoxRemote::Link::pointsAtItself(const std::string& host) const {
  return options_.port == options_.ownPort && remote::isThisComputer(host);
}

bool BrelvoxRemote::Link::resolvesToItself(const std::string& host) const {
  return options_.port == options_.ownPort && remote::resolvesToThisComputer(host, options_.resolve);
}

void BrelvoxRemote::Link::dropIfSilent() {
  auto session = session_.get();
  if (!session || !session->isOpen() || steadyMillis() - lastHeardMs_ < options_.silenceTimeoutMs) return;
  // A cut link can stay open for minutes; its late callbacks must not touch the record any more.
  endpoint_.set(nullptr);
  session_.set(nullptr);
  session->disconnect();
  const std::string title = "No answer from the other instance for " +
                            std::to_string((options_.silenceTimeoutMs + 999) / 1000) + " s";
  log::err("BrelvoxRemote - " + title + ", dropping the connection");
  linkLost();
  // Marked as an error, unlike a closed connection's record: the peer may still accept connections it
  // never answers, so nothing, its cover included, is asked of it for this record.
  setState(remote::connectionRecord(title, options_.clock(), true));
}

// Messages are not queued: without a session they are dropped silently, and a failed send is only
// logged, so callers get no result.
void BrelvoxRemote::Link::transmit(const Json& message) {
  auto session = session_.get();
  if (!session) return;
  try {
    const std::string text = compact(message);
    log::err("Transmit: " + text);
    if (!session->send(text)) throw std::runtime_error("the connection is not open");
  } catch (const std::exception& e) {
    log::failure("BrelvoxRemote transmit", e);
  }
}

void BrelvoxRemote::Link::setVolume(int volume) {
  PlayerState held = state();
  if (!held) {
    log::failure("BrelvoxRemote setVolume", "no state has been received yet");
    return;
  }
  // The held state may be a poll old: the hub has compared already, so every level goes.
  transmit(Json{{"volume", record::clampVolume(volume)}});
}

Artwork BrelvoxRemote::Link::artwork() {
  const Held held = state_.get();
  // A record made here is no state of the other instance, which has no cover for it.
  if (!held.record || record::isError(*held.record) || !held.cover) return nullptr;
  auto host = remoteHost_.get();
  if (!host || !remote::isPlainHost(*host) || pointsAtItself(*host)) return nullptr;
  const std::string address = remote::artworkAddress(*host, options_.port, held.cover->text);
  log::err("Fetching Art: " + address);
  {
    std::lock_guard lock(artworkMutex_);
    if (artworkKey_ == held.cover) return artwork_;
    // Until the new cover is here the placeholder shows, never the cover of the song before.
    if (fetchingArtwork_ || !artworkBackoff_.mayTry(address, options_.clock())) return nullptr;
    fetchingArtwork_ = true;
  }
  Artwork art = remote::fetchCover(address);
  std::lock_guard lock(artworkMutex_);
  fetchingArtwork_ = false;
  // A newer message came during the fetch: the answer may be the cover of either, so it is not kept.
  if (state_.get().cover != held.cover) return nullptr;
  if (!art) {
    // A broken cover is asked for again only after a pause, not at every poll.
    artworkBackoff_.failed(address, options_.clock());
    return nullptr;
  }
  artworkBackoff_.succeeded();
  artworkKey_ = held.cover;
  artwork_ = art;
  return art;
}

// Affects the next connect only; an open connection to the old host stays until reconnectSoon
// closes it.
void BrelvoxRemote::Link::setHost(const std::string& host) {
  settings_.put("brelvoxRemoteServer", host);
  remoteHost_.set(host);
}

void BrelvoxRemote::Link::reconnectSoon() {
  closeSessionQuietly();
  TaskRunner::shared().run("BrelvoxRemote configure", [self = shared_from_this()] {
    if (!self->releasedSignal_.sleepFor(self->options_.reconnectDelayMs)) return;
    self->connect();
  });
}

// Comparing addresses is enough because the handlers keep the calling endpoint alive, so no newer
// endpoint can occupy its address during the callback.
bool BrelvoxRemote::Link::isCurrentEndpoint(const EventsWebSocket& endpoint) const {
  return endpoint_.get().get() == &endpoint;
}

void BrelvoxRemote::Link::connected(const EventsWebSocket& endpoint, const WebSocketConnectionPtr& session) {
  if (!session) return;
  if (!isCurrentEndpoint(endpoint)) {
    session->close();  // a newer attempt replaced this one
    return;
  }
  lastHeardMs_ = steadyMillis();
  ++connections_;
  session_.set(session);
}

void BrelvoxRemote::Link::received(const EventsWebSocket& endpoint, const std::string& text) {
  if (!isCurrentEndpoint(endpoint)) return;
  lastHeardMs_ = steadyMillis();
  if (lost_.exchange(false)) redialBackoff_.succeeded();
  std::optional<Json> message = json::parse(text);
  if (!message || !message->is_object()) {
    log::failure("BrelvoxRemote onText", "not a JSON object: " + text.substr(0, 200));
    return;
  }
  const bool changed = remote::changesWhatIsShown(state(), *message);
  remote::CoverKey cover = remote::coverKey(*message, connections_);
  state_.set({std::make_shared<const Json>(std::move(*message)), std::move(cover)});
  // The answer to a command shows at once, not a poll period later.
  if (changed && isCurrent()) host_.playerStateArrived();
}

void BrelvoxRemote::Link::closed(const EventsWebSocket& endpoint, const std::string& reason) {
  if (!isCurrentEndpoint(endpoint)) return;
  closeSessionQuietly();
  linkLost();
  log::err(isCurrent() ? "Connection Closed - BrelvoxRemote (Auto Reconnect)" : "Connection Closed - BrelvoxRemote (kill)");
  setState(remote::connectionRecord(reason, options_.clock(), false));
}

void BrelvoxRemote::Link::failed(const EventsWebSocket& endpoint, const WebSocketConnectionPtr& session,
                                 const std::string& error) {
  if (!isCurrentEndpoint(endpoint)) {
    if (session) session->close();
    return;
  }
  log::failure("BrelvoxRemote websocket", error);
  closeSessionQuietly();
  linkLost();
  log::err(isCurrent() ? "Connection Error - BrelvoxRemote (Auto Reconnect)" : "Connection Error - BrelvoxRemote (Kill)");
  setState(remote::connectionRecord(error, options_.clock(), false));
}

}  // namespace brelvox
