/*
 * Keeps a websocket to one device open and turns its JSON frames into property changes. start()
 * queues a delayed task that makes the client, launches the keep-alive loop in run() and tries a
 * first connect(). The loop calls connect() at intervals and, when it ends, takes the client away
 * and stops it. clientMutex_ guards the client and connection pointers, while atomic flags keep a
 * second loop or a parallel attempt from starting. Background tasks hold the link by shared
 * pointer, the websocket handlers only by weak pointer.
 */
#include "app/links/OmbrixConnection.h"

#include <thread>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/json/Settings.h"

namespace brelvox {

namespace {
const char* const kEvents[] = {"whiteButton", "blackButton", "slider1"};
}

OmbrixConnection::OmbrixConnection(std::string deviceId, std::string deviceUrl, std::string deviceName,
                                   PropertyChangeListenerPtr listener, Settings& settings, StillWanted stillWanted,
                                   OmbrixTimings timings)
    : deviceId_(std::move(deviceId)),
      deviceUrl_(std::move(deviceUrl)),
      deviceName_(std::move(deviceName)),
      settings_(settings),
      stillWanted_(std::move(stillWanted)),
      timings_(timings) {
  changeSupport_.addPropertyChangeListener(std::move(listener));
}

// Background tasks own a shared pointer to the link, so this runs only once none of them holds it.
// The client is still set here only if run() has not already taken it.
OmbrixConnection::~OmbrixConnection() {
  stop_.stop();
  std::lock_guard lock(clientMutex_);
  if (webSocketClient_) webSocketClient_->stop();
}

void OmbrixConnection::start() {
  auto self = shared_from_this();
  TaskRunner::shared().run("Ombrix start-up", [self] {
    if (!self->stop_.sleepFor(self->timings_.startDelayMs)) return;
    self->launchConnectionThread();
    if (self->protocolEnabled()) self->connect();
  });
}

bool OmbrixConnection::protocolEnabled() const { return settings_.getBool("ombrixProtocol", true); }

bool OmbrixConnection::connected() const {
  std::lock_guard lock(clientMutex_);
  return connection_ && connection_->isOpen();
}

void OmbrixConnection::launchConnectionThread() {
  {
    std::lock_guard lock(clientMutex_);
    // An existing client is reused. After run() has moved it out, the next launch makes a new one.
    if (!webSocketClient_) {
      WebSocketClientOptions options;
      options.idleTimeoutMs = timings_.idleTimeoutMs;
      options.connectTimeoutMs = 5000;
      options.threadName = "OmbrixConnection";
      webSocketClient_ = std::make_shared<WebSocketClient>(options);
      webSocketClient_->start();
    }
  }
  bool expected = false;
  // Only the caller that turns the flag from false to true starts a loop; run() clears it as its
  // last step, which allows a later launch.
  if (!keepAliveRunning_.compare_exchange_strong(expected, true)) {
    log::err("OmbrixConnection - Keep alive thread already active");
    return;
  }
  log::err(keepAliveStarted_.exchange(true) ? "OmbrixConnection - Keep alive thread is dead, but exists"
                                            : "OmbrixConnection - Keep alive thread is null");
  auto self = shared_from_this();
  TaskRunner::shared().run("Ombrix keep-alive", [self] { self->run(); });
}

void OmbrixConnection::connect() {
  // connected() must be tested first: in the other order, an open connection would leave
  // connecting_ set with no task to clear it, and no later attempt would start.
  if (connected() || connecting_.exchange(true)) return;
  auto self = shared_from_this();
  TaskRunner::shared().run("Ombrix connect", [self] {
    try {
      std::shared_ptr<WebSocketClient> client;
      {
        std::lock_guard lock(self->clientMutex_);
        client = self->webSocketClient_;
      }
      // The client is null before launchConnectionThread() has run and after run() has taken it;
      // the throw ends in the log below like any other failed attempt.
      if (!client) throw std::runtime_error("no websocket client yet");
      WebSocketClientHandlers handlers;
      // A shared pointer captured in the handlers would keep the link alive for as long as the
      // handlers exist.
      std::weak_ptr<OmbrixConnection> weak = self;
      handlers.onConnect = [weak](const WebSocketConnectionPtr& connection) {
        if (auto link = weak.lock()) connection->send(Json{{"deviceId", link->deviceId_}}.dump());
      };
      handlers.onText = [weak](const WebSocketConnectionPtr&, const std::string& text) {
        if (auto link = weak.lock()) deliverFrame(text, link->changeSupport_);
      };
      // The attempt runs without clientMutex_, so connected() need not wait for it; the lock is
      // taken afterwards just to store the result.
      auto connection = client->connect(self->deviceUrl_, handlers);
      std::lock_guard lock(self->clientMutex_);
      self->connection_ = std::move(connection);
    } catch (const std::exception& e) {
      log::failure("Error on connect() URI: " + self->deviceUrl_, e);
    }
    self->connecting_ = false;
  });
}

// Text that does not parse to an object is dropped, and so are values that are not integers.
// {"slider1": 64, "whiteButton": 1} fires whiteButton first, then slider1, because the order is
// that of kEvents.
void OmbrixConnection::deliverFrame(const std::string& text, PropertyChangeSupport& changes) {
  auto frame = json::parse(text);
  if (!frame || !frame->is_object()) return;
  for (const char* name : kEvents) {
    auto it = frame->find(name);
    // No old value: every press is an event, even one equal to the last.
    if (it != frame->end() && it->is_number_integer()) changes.firePropertyChange(name, std::nullopt, *it);
  }
}

void OmbrixConnection::run() {
  while (stillWanted_(this)) {
    const int64_t now = currentTimeMillis();
    // The last attempt starts at 0, so the first pass is already due. With the default of 10000 ms
    // the next attempt is due once 10001 ms have passed; connect() itself skips it while a
    // connection is open.
    if (protocolEnabled() && now - lastConnectAttempt_ > timings_.reconnectAfterMs) {
      lastConnectAttempt_ = now;
      connect();
    }
    if (!stop_.sleepFor(timings_.keepAlivePassMs)) break;
  }
  log::errPart("OmbrixConnection - Stopping websocketClient....");
  std::shared_ptr<WebSocketClient> client;
  {
    std::lock_guard lock(clientMutex_);
    // The client is moved out under the lock but stopped outside it, so other users of
    // clientMutex_ do not wait for the stop. A later connect() then finds no client.
    client = std::move(webSocketClient_);
    connection_.reset();
  }
  if (client) client->stop();
  log::err("DONE");
  log::err("OmbrixConnection - Exiting Keep Alive Thread!");
  keepAliveRunning_ = false;
}

}  // namespace brelvox
