/*
 * Connects websocket clients to the server: the handlers registered on the HTTP server all forward
 * to one endpoint, which adds a session to the server's list, turns its texts into commands and
 * removes it on close. A session's handshake headers are checked on connecting and again for each
 * text. The list is shared with broadcasts, so it is touched only under sessionsMutex_.
 */
#include <algorithm>

#include "app/Application.h"
#include "app/web/WebServer.h"
#include "platform/Log.h"

namespace brelvox {

void WebServer::EventsWebSocketServlet::configure(HttpServer& server, const std::string& pattern,
                                                  EventsWebSocket& endpoint) {
  WebSocketHandlers handlers;
  // The lambdas hold endpoint by reference, so it must outlive their last call.
  handlers.onConnect = [&endpoint](const WebSocketSessionPtr& s) { endpoint.onConnect(s); };
  handlers.onText = [&endpoint](const WebSocketSessionPtr& s, const std::string& text) { endpoint.onText(s, text); };
  handlers.onClose = [&endpoint](const WebSocketSessionPtr& s, int status, const std::string& reason) {
    endpoint.onClose(s, status, reason);
  };
  server.mountWebSocket(pattern, std::move(handlers));
}

bool WebServer::EventsWebSocket::mayDrive(const WebSocketSessionPtr& session) {
  const HttpServerRequest& upgrade = session->upgradeRequest();
  std::optional<std::string> origin = upgrade.header("Origin");
  if (!origin) return true;
  // A browser's page drives the player only when both it and the address it asked for are this computer.
  return names_.namedByOrigin(*origin) && names_.named(upgrade.header("Host").value_or(""));
}

void WebServer::EventsWebSocket::onConnect(const WebSocketSessionPtr& session) {
  if (!mayDrive(session)) {
    const HttpServerRequest& upgrade = session->upgradeRequest();
    log::failure("EventsWebSocket",
                 "a page's handshake names another host: " + upgrade.header("Host").value_or("").substr(0, 100) +
                     " from " + upgrade.header("Origin").value_or("").substr(0, 100));
    // A refused session never enters sessions_, so broadcasts pass it by and its later onClose
    // finds nothing to erase.
    session->close(kClosePolicyViolation, "Host is not this computer");
    return;
  }
  log::err("Event websocket connection");
  const std::string& peer = session->peerAddress();
  log::out((peer.empty() ? std::string("null") : peer) + " connected!");
  // Built before the lock is taken, so asking the application for its state does not hold up
  // broadcasts.
  std::string welcome =
      compactJson(welcomeMessage(server_.application_.getPlayerState(), server_.application_.settings()));
  // Queued under the list's lock, so no broadcast can reach this client before its welcome.
  std::lock_guard lock(server_.sessionsMutex_);
  server_.sessions_.push_back(session);
  session->send(std::move(welcome));
}

void WebServer::EventsWebSocket::onText(const WebSocketSessionPtr& session, const std::string& text) {
  // onConnect only asks for a close; a text that still arrives from a refused session is dropped
  // here.
  if (!mayDrive(session)) return;
  std::optional<Json> message = json::parse(text);
  // Valid JSON such as [1] or 5 is refused too, because a command is read from an object's
  // members.
  if (!message || !message->is_object()) {
    log::failure("EventsWebSocket", "not a JSON object: " + text.substr(0, 200));
    return;
  }
  try {
    server_.handleWebSocketEvent(*message);
  } catch (const std::exception& e) {
    log::failure("EventsWebSocket command", e);
  }
}

void WebServer::EventsWebSocket::onClose(const WebSocketSessionPtr& session, int, const std::string&) {
  std::lock_guard lock(server_.sessionsMutex_);
  auto& sessions = server_.sessions_;
  sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
}

}  // namespace brelvox
