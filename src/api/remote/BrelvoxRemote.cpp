/*
 * Turns player calls into small JSON messages for the peer and leaves connection, record and cover
 * to the shared Link. Commands change nothing locally: their effect shows in getPlayerState once
 * the peer's next state message has arrived. In the other direction, the websocket client calls
 * the handlers of an EventsWebSocket, which passes itself along to the Link so that callbacks of a
 * replaced attempt can be told from current ones. enqueue does nothing here and searchLibrary
 * returns nullopt.
 */
#include "api/remote/BrelvoxRemote.h"

#include "api/remote/BrelvoxRemoteLink.h"

namespace brelvox {

namespace {

const char* const kServerKey = "brelvoxRemoteServer";

std::optional<std::string> hostFromSettings(const Settings& settings) {
  if (!settings.has(kServerKey)) return std::nullopt;
  return json::readString(settings.get(kServerKey)).value_or("127.0.0.1");
}

Json command(const char* name) { return Json{{"cmd", name}}; }

}  // namespace

BrelvoxRemote::BrelvoxRemote(Settings& settings, PlayerHost& host, BrelvoxRemoteOptions options)
    : BrelvoxRemote(&settings, host, hostFromSettings(settings), std::move(options)) {}

// The null makes the Link use its own settings object, so a later setHost on this backend leaves
// the host in the shared settings untouched.
BrelvoxRemote::BrelvoxRemote(Settings&, PlayerHost& host, const std::string& remoteHost, BrelvoxRemoteOptions options)
    : BrelvoxRemote(nullptr, host, remoteHost, std::move(options)) {}

BrelvoxRemote::BrelvoxRemote(Settings* shared, PlayerHost& host, std::optional<std::string> remoteHost,
                             BrelvoxRemoteOptions options)
    : link_(std::make_shared<Link>(shared, host, this, std::move(remoteHost), std::move(options))) {
  // Called after make_shared has returned because startUp uses shared_from_this, which would throw
  // inside the Link's constructor.
  link_->startUp();
}

BrelvoxRemote::~BrelvoxRemote() { link_->release(); }

void BrelvoxRemote::connect() { link_->connect(); }
void BrelvoxRemote::launchKeepAliveThread() { link_->launchKeepAliveThread(); }
void BrelvoxRemote::transmit(const Json& message) { link_->transmit(message); }
std::optional<std::string> BrelvoxRemote::eventsUrl() const { return link_->eventsUrl(); }
bool BrelvoxRemote::keepAliveRunning() const { return link_->keepAliveRunning(); }

PlayerState BrelvoxRemote::getPlayerState() { return link_->state(); }
Artwork BrelvoxRemote::getArtwork() { return link_->artwork(); }
void BrelvoxRemote::next() { transmit(command("next")); }
void BrelvoxRemote::pause() { transmit(command("pause")); }
void BrelvoxRemote::play() { transmit(command("play")); }
void BrelvoxRemote::previous() { transmit(command("previous")); }
void BrelvoxRemote::setRepeat(bool on) { transmit(Json{{"repeat", on}}); }
void BrelvoxRemote::setShuffle(bool on) { transmit(Json{{"shuffle", on}}); }
// Goes through the Link because the level to send is worked out from the record held there.
void BrelvoxRemote::setVolume(int volume) { link_->setVolume(volume); }
void BrelvoxRemote::enqueue(const TrackPtr&) {}
TrackList BrelvoxRemote::searchLibrary(const std::string&) { return std::nullopt; }

WebSocketClientHandlers BrelvoxRemote::EventsWebSocket::handlers() {
  // The handlers keep the endpoint alive while the client holds them. The endpoint has only a weak
  // reference back, so the Link, its client and these handlers form no ownership cycle.
  auto self = shared_from_this();
  WebSocketClientHandlers h;
  h.onConnect = [self](const WebSocketConnectionPtr& session) { self->onConnect(session); };
  h.onText = [self](const WebSocketConnectionPtr& session, const std::string& text) { self->onText(session, text); };
  h.onClose = [self](const WebSocketConnectionPtr& session, int status, const std::string& reason) {
    self->onClose(session, status, reason);
  };
  h.onError = [self](const WebSocketConnectionPtr& session, const std::string& error) { self->onError(session, error); };
  return h;
}

void BrelvoxRemote::EventsWebSocket::onConnect(const WebSocketConnectionPtr& session) {
  if (auto backend = backend_.lock()) backend->connected(*this, session);
}

void BrelvoxRemote::EventsWebSocket::onText(const WebSocketConnectionPtr&, const std::string& text) {
  if (auto backend = backend_.lock()) backend->received(*this, text);
}

void BrelvoxRemote::EventsWebSocket::onClose(const WebSocketConnectionPtr&, int, const std::string& reason) {
  if (auto backend = backend_.lock()) backend->closed(*this, reason);
}

void BrelvoxRemote::EventsWebSocket::onError(const WebSocketConnectionPtr& session, const std::string& error) {
  if (auto backend = backend_.lock()) backend->failed(*this, session, error);
}

}  // namespace brelvox
