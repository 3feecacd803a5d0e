// The relay client's link: connect attempts, the websocket callbacks, the keep-alive loop, clean-up
// and the shutdown hooks.
#include <algorithm>

#include "platform/Log.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/client/LogText.h"
#include "zephlink/client/ZephlinkClient.h"

namespace zephlink {

namespace log = brelvox::log;

namespace {

// Holds a strong reference to each created client, which therefore lives until runShutdownHooks
// takes it out, even when its other holders have let go.
struct HookRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<ZephlinkClient>> clients;
};

// Never destroyed: clients whose hooks have not run must not be torn down during static destruction.
HookRegistry& hookRegistry() {
  static auto* registry = new HookRegistry;
  return *registry;
}

// The worker threads capture a shared pointer to their client, so the last reference may be
// dropped on one of them and the destructor then runs there. Such a thread cannot join itself and
// is detached instead.
void joinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

}  // namespace

// Ties the callbacks of one link to the client and to the generation the link was opened under.
// The client is held weakly, so a lingering connection does not keep it alive, and callbacks from
// an earlier generation are dropped.
class ZephlinkClient::EventsWebSocket {
 public:
  EventsWebSocket(std::weak_ptr<ZephlinkClient> client, uint64_t generation)
      : client_(std::move(client)), generation_(generation) {}

  brelvox::WebSocketClientHandlers handlers(const std::shared_ptr<EventsWebSocket>& self) {
    brelvox::WebSocketClientHandlers h;
    h.onConnect = [self](const brelvox::WebSocketConnectionPtr& session) { self->onConnect(session); };
    h.onText = [self](const brelvox::WebSocketConnectionPtr&, const std::string& text) {
      if (auto client = self->client_.lock(); client && client->answersCallbacks(self->generation_))
        client->onText(text);
    };
    h.onClose = [self](const brelvox::WebSocketConnectionPtr&, int, const std::string&) {
      if (auto client = self->client_.lock(); client && client->answersCallbacks(self->generation_))
        client->onClose();
    };
    h.onError = [self](const brelvox::WebSocketConnectionPtr&, const std::string& error) {
      if (auto client = self->client_.lock(); client && client->answersCallbacks(self->generation_))
        client->onError(error);
    };
    return h;
  }

 private:
  void onConnect(const brelvox::WebSocketConnectionPtr& session) {
    if (!session) return;
    auto client = client_.lock();
    if (!client) {
      session->disconnect();
      return;
    }
    client->onConnect(generation_, session);
  }

  std::weak_ptr<ZephlinkClient> client_;
  const uint64_t generation_;
};

std::shared_ptr<ZephlinkClient> ZephlinkClient::create(ZephlinkChannelPtr defaultChannel, std::string websocketUri,
                                                       Options options) {
  auto client = std::make_shared<ZephlinkClient>(Key{}, std::move(defaultChannel), std::move(websocketUri),
                                                 std::move(options));
  auto& registry = hookRegistry();
  std::lock_guard lock(registry.mutex);
  registry.clients.push_back(client);
  return client;
}

// The flag goes up first: connect and startKeepAliveIfNone test it under threadsMutex_, so they
// start nothing once stopThreads has emptied the lists.
ZephlinkClient::~ZephlinkClient() {
  shutDown_ = true;
  stopThreads();
}

std::shared_ptr<ZephlinkClient> ZephlinkClient::selfClient() {
  return std::static_pointer_cast<ZephlinkClient>(self());
}

// Starts an attempt on its own thread and returns without waiting for the result. threadsMutex_ is
// held throughout, so stopThreads either finds the new thread in attempts_ or has already caused
// the return at the shutDown_ test.
void ZephlinkClient::connect() {
  std::lock_guard lock(threadsMutex_);
  if (shutDown_) return;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (*it->done) {
      it->thread.join();
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
  uint64_t generation = generation_;
  // One attempt at a time: two that both got through would hold two connections under one id.
  if (std::any_of(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.generation == generation; }))
    return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  attempts_.push_back({std::thread([client = selfClient(), generation, done] {
                         client->connectAttempt(generation);
                         *done = true;
                       }),
                       done, generation});
}

// Tries once after connectDelayMs, then with doubling pauses. From 500 the later pauses are 1000,
// 2000 and 4000 ms, from 0 they are 1, 2 and 4 ms, each capped at maxRetryDelayMs. The generation
// is compared after the pause because cleanUp may have run meanwhile.
void ZephlinkClient::connectAttempt(uint64_t generation) {
  int64_t delay = options_.connectDelayMs;
  for (;;) {
    if (!attemptsStop_->sleepFor(delay) || generation != generation_) return;
    if (tryConnect(generation)) return;
    // Once a link was made the keep-alive loop retries; before that (the relay not up, the network not
    // yet there at start) this attempt must, or the relay would never be joined.
    if (!autoReconnect_ || isKeepAliveRunning() || !answersCallbacks(generation)) return;
    delay = std::min(std::max<int64_t>(delay * 2, 1), options_.maxRetryDelayMs);
    log::err("Relay not reached, next attempt in " + std::to_string(delay) + " ms");
  }
}

bool ZephlinkClient::tryConnect(uint64_t generation) {
  try {
    if (!webSocketClient_) throw brelvox::WebSocketClientError("no websocket client");
    auto socket = std::make_shared<EventsWebSocket>(selfClient(), generation);
    {
      std::lock_guard lock(mutex_);
      socket_ = socket;
    }
    auto session = webSocketClient_->connect(websocketUri_, socket->handlers(socket));
    log::err("Got our WebSocketSession!");
    std::lock_guard lock(mutex_);
    // A link given up while connect was waiting is not stored; true is still returned, so the
    // attempt ends instead of dialling again.
    if (answersCallbacks(generation)) websocketSession_ = session;
    return true;
  } catch (const std::exception& e) {
    log::err("Error on connect() URI: " + websocketUri_);
    log::failure("ZephlinkClient.connect", e);
    return false;
  }
}

bool ZephlinkClient::answersCallbacks(uint64_t generation) const { return !shutDown_ && generation == generation_; }

// A session that arrives after cleanUp or shutdown is closed at once. The keep-alive loop outlives
// a reconnect, so a later link of the same generation finds it running and only sends its
// handshake.
void ZephlinkClient::onConnect(uint64_t generation, const brelvox::WebSocketConnectionPtr& session) {
  if (!answersCallbacks(generation)) {
    session->disconnect();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    websocketSession_ = session;
  }
  startKeepAliveIfNone();
  sendHandshake();
}

void ZephlinkClient::onText(const std::string& text) {
  try {
    ZephlinkMessage message(text);
    if (message.optMetaField("squeak")) log::err("SQUEAK! " + clippedForLog(message.toString()));
    handleWebSocketEvent(message);
  } catch (const std::exception& e) {
    // A frame that is no message is quoted in the failure's text.
    log::failure("ZephlinkClient.onText", clippedForLog(e.what()));
  }
}

// With autoReconnect_ set, the generation stays and the keep-alive loop finds the link down at its
// next check and dials again; nothing is started from here. Otherwise the closing is final.
void ZephlinkClient::onClose() {
  close();
  {
    std::lock_guard lock(mutex_);
    websocketSession_.reset();
  }
  if (autoReconnect_)
    log::err("Connection Closed - Auto Reconnect");
  else
    cleanUp();
}

void ZephlinkClient::onError(const std::string& error) {
  log::err("Connection Error - websocket");
  log::failure("ZephlinkClient.onError", error);
  close();
  {
    std::lock_guard lock(mutex_);
    websocketSession_.reset();
  }
  if (autoReconnect_)
    log::err("Auto Reconnect");
  else
    cleanUp();
}

void ZephlinkClient::close() {
  brelvox::WebSocketConnectionPtr session;
  {
    std::lock_guard lock(mutex_);
    // Taken out under mutex_ but disconnected after its release, so a callback arriving meanwhile
    // can lock the mutex in onClose.
    session = std::move(websocketSession_);
    websocketSession_.reset();
  }
  bool wasOpen = session && session->isOpen();
  if (session) session->disconnect();
  // Nothing open means no close callback will come to finish the job.
  if (!wasOpen && !autoReconnect_) cleanUp();
}

void ZephlinkClient::cleanUp() {
  ++generation_;
  BLOBManager::dropUploadsOf(this);
  ZephlinkChannel::removeFromAllChannels(self());
  retireKeepAlive();
}

// ---- keep-alive ----

void ZephlinkClient::startKeepAliveIfNone() {
  std::lock_guard lock(threadsMutex_);
  if (keepAlive_ || shutDown_) return;
  auto stop = std::make_shared<brelvox::StopSignal>();
  keepAlive_ = Loop{std::thread([client = selfClient(), stop] { client->run(stop); }), stop};
}

// Does not wait for the loop: its thread goes to retired_ and is joined by stopThreads. It must be
// moved out before the reset, since destroying a joinable std::thread ends the program.
void ZephlinkClient::retireKeepAlive() {
  std::lock_guard lock(threadsMutex_);
  if (!keepAlive_) return;
  keepAlive_->stop->stop();
  retired_.push_back(std::move(keepAlive_->thread));
  keepAlive_.reset();
}

// The stop signal doubles as the loop's identity. Once loop A is retired and onConnect has started
// loop B, keepAlive_ holds B's signal and A sees that it is no longer current.
bool ZephlinkClient::keepAliveCurrent(const std::shared_ptr<brelvox::StopSignal>& stop) const {
  std::lock_guard lock(threadsMutex_);
  return keepAlive_ && keepAlive_->stop == stop && !stop->stopped();
}

bool ZephlinkClient::isKeepAliveRunning() const {
  std::lock_guard lock(threadsMutex_);
  return keepAlive_.has_value();
}

void ZephlinkClient::run(const std::shared_ptr<brelvox::StopSignal>& stop) {
  if (!stop->sleepFor(options_.firstCheckMs)) return;
  while (keepAliveCurrent(stop)) {
    try {
      if (isConnected()) {
        ping();
      } else if (autoReconnect_) {
        log::err("No connection detected by keep alive reconnecting...");
        close();
        if (keepAliveCurrent(stop)) connect();
      }
    } catch (const std::exception& e) {
      log::failure("ZephlinkClient keep alive", e);
    }
    // Paused after a failure too, so a failing pass cannot spin.
    if (!stop->sleepFor(options_.checkIntervalMs)) return;
  }
}

// ---- shutdown ----

void ZephlinkClient::stopThreads() {
  attemptsStop_->stop();
  // Stopping the websocket client first fails the attempts that wait for a connection.
  if (webSocketClient_) webSocketClient_->stop();
  // Threads are moved out under the lock and joined after its release. The loop takes
  // threadsMutex_ in keepAliveCurrent and connect, so joining with it held would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    if (keepAlive_) {
      keepAlive_->stop->stop();
      threads.push_back(std::move(keepAlive_->thread));
      keepAlive_.reset();
    }
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
    for (auto& a : attempts_) threads.push_back(std::move(a.thread));
    attempts_.clear();
  }
  for (auto& t : threads) joinUnlessSelf(t);
}

void ZephlinkClient::shutdownHook() {
  if (shutDown_.exchange(true)) return;
  log::err("Zephlink client received shutdown hook!");
  ZephlinkChannel::removeFromAllChannels(self());
  stopThreads();
  // Dropped only after stopThreads, because an attempt still under way could set socket_ again.
  std::lock_guard lock(mutex_);
  websocketSession_.reset();
  socket_.reset();
}

void ZephlinkClient::runShutdownHooks() {
  std::vector<std::shared_ptr<ZephlinkClient>> clients;
  {
    auto& registry = hookRegistry();
    std::lock_guard lock(registry.mutex);
    // Swapping the list out lets the hooks run without the registry lock and leaves nothing for a
    // second call. The local list keeps the clients alive while their hooks run.
    clients.swap(registry.clients);
  }
  for (const auto& client : clients) client->shutdownHook();
}

}  // namespace zephlink
