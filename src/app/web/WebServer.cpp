/*
 * Joins the web remote's parts: it mounts the request handlers on the HTTP server, keeps the last
 * state message and cover for them, and sends messages out to the websocket sessions. Commands
 * travel the other way, from the handlers to the application. State, session list and start/stop
 * each have their own mutex, so a slow start or stop does not block readers of the state.
 */
#include "app/web/WebServer.h"

#include "app/Application.h"
#include "app/CommandMessage.h"
#include "platform/Log.h"
#include "platform/json/Settings.h"

namespace brelvox {

std::atomic<WebServer*> WebServer::instance_{nullptr};

namespace {

HttpServerOptions serverOptions(int port) {
  HttpServerOptions options;
  options.port = port;  // every local address: the remote is opened from phones on the network
  options.maxConnections = 1000;
  return options;
}

}  // namespace

std::string compactJson(const Json& value, bool asciiOnly) {
  // An indent of -1 keeps the text on one line; the replace handler stops dump from throwing on
  // invalid UTF-8.
  return value.dump(-1, ' ', asciiOnly, Json::error_handler_t::replace);
}

WebServer::WebServer(Application& application, int port)
    : application_(application), httpServer_(serverOptions(port)) {
  instance_ = this;
  httpServer_.mount("/api/*", [this](const HttpServerRequest& q, HttpServerResponse& r) { apiServlet_.doGet(q, r); });
  EventsWebSocketServlet::configure(httpServer_, "/events/*", eventsWebSocket_);
  httpServer_.mount("/*", [this](const HttpServerRequest& q, HttpServerResponse& r) { staticServlet_.doGet(q, r); });
}

WebServer::~WebServer() {
  // The server must stop first: its handlers use members declared after httpServer_, and those are
  // destroyed before it.
  setState(false);
  WebServer* self = this;
  // Clears the pointer only if it still refers to this object, so a server constructed later stays
  // registered.
  instance_.compare_exchange_strong(self, nullptr);
}

WebServer* WebServer::instance() { return instance_.load(); }

void WebServer::setState(bool on) {
  std::lock_guard lock(lifecycleMutex_);
  try {
    if (on)
      httpServer_.start();
    else
      httpServer_.stop();
  } catch (const std::exception& e) {
    // Failures end here because the destructor calls this too, and an exception leaving it would
    // terminate the program.
    log::failure(on ? "WebServer start" : "WebServer stop", e);
  }
}

bool WebServer::isRunning() const { return httpServer_.isRunning(); }

int WebServer::port() const { return httpServer_.port(); }

void WebServer::setLastState(PlayerState state) {
  std::lock_guard lock(stateMutex_);
  lastState_ = std::move(state);
}

PlayerState WebServer::lastState() const {
  std::lock_guard lock(stateMutex_);
  return lastState_;
}

void WebServer::setAccessCodeLookup(AccessCodeLookup lookup) {
  std::lock_guard lock(stateMutex_);
  accessCodeLookup_ = std::move(lookup);
}

void WebServer::broadcastJSONObject(const Json& message, const std::string& kind) {
  // The message is serialised once and the sessions are handed the same text.
  auto text = std::make_shared<const std::string>(compactJson(message));
  std::vector<WebSocketSessionPtr> snapshot;
  {
    std::lock_guard lock(sessionsMutex_);
    // Sending from a copy keeps the lock short, so clients can connect and close while a broadcast
    // runs.
    snapshot = sessions_;
  }
  // A session that cannot take the message is skipped; its close callback removes it later.
  for (const auto& session : snapshot) session->send(text, kind);
}

int64_t WebServer::artworkStamp(const Artwork& current) {
  std::lock_guard lock(stateMutex_);
  // Stamp 0 means none has been given yet, so the first call yields 1 even without a cover. Covers
  // A, A, B give 1, 1, 2.
  if (artworkStamp_ == 0 || current != stampedArtwork_) {
    stampedArtwork_ = current;
    ++artworkStamp_;
  }
  return artworkStamp_;
}

Artwork WebServer::servedArtwork() {
  {
    std::lock_guard lock(stateMutex_);
    // Once stamped, "no cover" is returned as it is, without asking the player. The lock is
    // released before the application is called below.
    if (artworkStamp_ != 0) return stampedArtwork_;
  }
  return application_.getArtwork();
}

int WebServer::sessionCount() const {
  std::lock_guard lock(sessionsMutex_);
  return static_cast<int>(sessions_.size());
}

Json WebServer::transportControlMessage(bool on) { return Json{{"transportControl", on}}; }

Json WebServer::volumeControlMessage(bool on) { return Json{{"volumeControl", on}}; }

Json WebServer::welcomeMessage(const PlayerState& lastState, const Settings& settings) {
  Json welcome = lastState && lastState->is_object() ? *lastState : Json::object();
  // Set after the copy, so the current settings replace any flags the state message carried.
  welcome["transportControl"] = settings.getBool("remoteTransportControl", true);
  welcome["volumeControl"] = settings.getBool("remoteVolumeControl", true);
  return welcome;
}

bool WebServer::runTransportCommand(const std::string& cmd) {
  // Read on each call, so switching the setting takes effect with the next command.
  if (!application_.settings().getBool("remoteTransportControl", true)) return false;
  return brelvox::runTransportCommand(application_, cmd);
}

void WebServer::handleWebSocketEvent(const Json& message) { applyCommandMessage(application_, message); }

}  // namespace brelvox
