#pragma once
// The application's link to a relay channel named after this computer's MAC address: remotes anywhere
// see the state and send commands. It greets each new member with the state and the control flags,
// applies the members' command messages like the event websocket's, and forwards each state message.

#include <memory>
#include <string>

#include "platform/json/Json.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkListeners.h"
#include "zephlink/client/ZephlinkClient.h"

namespace brelvox {

class Application;

class ZephlinkInterface : public zephlink::ZephlinkMessageListener,
                          public zephlink::ZephlinkChannelListener,
                          public std::enable_shared_from_this<ZephlinkInterface> {
  struct Key {};

 public:
  // Joins "brelvox-" + the MAC text through a client of relayUrl ("wss://" + host + "/channel/") and
  // starts connecting.
  static std::shared_ptr<ZephlinkInterface> create(Application& application, const std::string& relayUrl,
                                                   zephlink::ZephlinkClient::Options options = {});
  ZephlinkInterface(Key, Application& application);

  // Computed once per process, when the first link is made.
  static std::string localMAC();

  void send(const Json& object);
  void send(zephlink::ZephlinkMessage message);
  void shutdown();
  // Members of the channel besides this program's own client.
  int getConnectionCount() const;

  void onJoin(const std::shared_ptr<zephlink::ZephlinkChannel>& channel,
              const std::shared_ptr<zephlink::ZephlinkSession>& member) override;
  void onLeave(const std::shared_ptr<zephlink::ZephlinkChannel>& channel,
               const std::shared_ptr<zephlink::ZephlinkSession>& member) override;
  void onMessage(const std::shared_ptr<zephlink::ZephlinkSession>& session,
                 const zephlink::ZephlinkMessage& message) override;

  const std::shared_ptr<zephlink::ZephlinkClient>& client() const { return client_; }
  const zephlink::ZephlinkChannelPtr& channel() const { return channel_; }

 private:
  Application& application_;
  zephlink::ZephlinkChannelPtr channel_;
  std::shared_ptr<zephlink::ZephlinkClient> client_;
};

}  // namespace brelvox
