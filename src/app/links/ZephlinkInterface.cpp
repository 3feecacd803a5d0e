/*
 * Joins this host to a relay channel and turns what other members send into commands. create
 * builds the link, registers it as channel listener and connects; onJoin then subscribes to each
 * new member and greets it, and that member's messages reach applyCommandMessage through
 * onMessage. send goes the other way, out through client_. The other methods rely on create having
 * set channel_ and client_.
 */
#include "app/links/ZephlinkInterface.h"

#include <mutex>

#include "app/Application.h"
#include "app/CommandMessage.h"
#include "app/web/WebServer.h"
#include "platform/net/HostIdentity.h"
#include "platform/Log.h"
#include "platform/json/Settings.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/client/LogText.h"

namespace brelvox {

using zephlink::ZephlinkMessage;

std::string ZephlinkInterface::localMAC() {
  static const std::string mac = getLocalMAC();
  return mac;
}

std::shared_ptr<ZephlinkInterface> ZephlinkInterface::create(Application& application, const std::string& relayUrl,
                                                             zephlink::ZephlinkClient::Options options) {
  auto link = std::make_shared<ZephlinkInterface>(Key{}, application);
  zephlink::ZephlinkRemoteSession::init();
  link->channel_ = zephlink::ZephlinkChannel::getChannel("brelvox-" + localMAC());
  link->client_ = zephlink::ZephlinkClient::create(link->channel_, relayUrl, options);
  link->client_->setAutoReconnect(true);
  link->client_->setCollector(true);
  link->client_->setProperty("description", Json("Brelvox"));
  link->client_->setProperty("host", Json(application.hostname()));
  link->channel_->addChannelListener(link);
  // Connects last, so that the listener and the properties are in place before the first join can
  // arrive.
  link->client_->connect();
  return link;
}

ZephlinkInterface::ZephlinkInterface(Key, Application& application) : application_(application) {}

void ZephlinkInterface::send(const Json& object) { send(ZephlinkMessage(object)); }

void ZephlinkInterface::send(ZephlinkMessage message) {
  message.setChannel(channel_.get());
  client_->send(std::move(message));
}

void ZephlinkInterface::shutdown() {
  // Comes before close, so that the closing is not answered with a reconnect.
  client_->setAutoReconnect(false);
  client_->close();
  // Needs a living shared_ptr to this link, so shutdown cannot be called from the destructor.
  channel_->removeChannelListener(shared_from_this());
}

int ZephlinkInterface::getConnectionCount() const { return channel_->memberCount() - 1; }

namespace {

// A member's id names it in the log; its properties are what it chose to hold (up to the caps), which
// a line per join would copy into the log again and again.
std::string memberName(const zephlink::ZephlinkSession& member) { return member.getConnectionId().value_or("null"); }

}  // namespace

void ZephlinkInterface::onJoin(const std::shared_ptr<zephlink::ZephlinkChannel>&,
                               const std::shared_ptr<zephlink::ZephlinkSession>& member) {
  if (!member || member.get() == client_.get()) return;
  log::err("Adding listener for " + memberName(*member));
  // Subscribed before the welcome goes out, so a command sent in reply to it is not missed.
  member->addMessageListener(shared_from_this());
  ZephlinkMessage welcome(WebServer::welcomeMessage(application_.getPlayerState(), application_.settings()));
  welcome.setChannel(channel_.get());
  member->send(std::move(welcome));
}

void ZephlinkInterface::onLeave(const std::shared_ptr<zephlink::ZephlinkChannel>&,
                                const std::shared_ptr<zephlink::ZephlinkSession>& member) {
  if (member) log::err("on leave for " + memberName(*member));
}

void ZephlinkInterface::onMessage(const std::shared_ptr<zephlink::ZephlinkSession>&, const ZephlinkMessage& message) {
  // The replace handler substitutes invalid UTF-8 where dump would otherwise throw, and this line
  // stands outside the try.
  log::err("zephlink - " + zephlink::clippedForLog(message.json().dump(-1, ' ', false, Json::error_handler_t::replace)));
  try {
    // When "shuffle" fails, "cmd" has already run and is not undone; "repeat", "volume" and
    // "player" are not reached.
    applyCommandMessage(application_, message.json());
  } catch (...) {
    // A malformed or failing command ends its own handling without a trace.
  }
}

}  // namespace brelvox
