#pragma once
// One endpoint of the messaging system: a channel member with a connection id and properties, to which
// messages can be sent. Implemented by the relay client, remote sessions and the server-side sessions.

#include <memory>
#include <optional>
#include <string>

#include "platform/json/Json.h"
#include "platform/PropertyChangeSupport.h"
#include "zephlink/ZephlinkListeners.h"
#include "zephlink/ZephlinkMessage.h"

namespace zephlink {

// An immutable view of a properties object as it was when it was read.
using PropertiesSnapshot = std::shared_ptr<const Json>;

class ZephlinkSession {
 public:
  virtual ~ZephlinkSession() = default;

  // Registers the listener unless it is registered already.
  virtual void addMessageListener(std::shared_ptr<ZephlinkMessageListener> listener) = 0;
  virtual void addPropertyChangeListener(brelvox::PropertyChangeListenerPtr listener) = 0;
  // Whether id is this session's own id or that of a remote session reached through it; false for none.
  virtual bool containsConnectionId(const std::optional<std::string>& id) const = 0;
  // Sets the property (nullopt removes it), then tells the property-change listeners unless old and
  // new are both present and equal.
  virtual void firePropertyChange(const std::string& key, const std::optional<Json>& oldValue,
                                  const std::optional<Json>& newValue) = 0;
  virtual std::optional<std::string> getConnectionId() const = 0;
  virtual std::shared_ptr<ZephlinkChannel> getDefaultChannel() const = 0;
  // The session's properties, its computed keys refreshed, as one consistent snapshot.
  virtual PropertiesSnapshot getProperties() = 0;
  virtual std::optional<std::string> getRemoteIP() const = 0;
  // Whether a message given to send can reach the peer.
  virtual bool isConnected() const = 0;
  // True for a direct connection of this process, false for a session behind another one.
  virtual bool isRootConnection() const = 0;
  virtual void removeMessageListener(const std::shared_ptr<ZephlinkMessageListener>& listener) = 0;
  virtual void removePropertyChangeListener(const brelvox::PropertyChangeListenerPtr& listener) = 0;
  // Hands the message (the session's own copy) to the peer; never reports failure: a session that
  // cannot deliver drops it. May be called from any thread, concurrently.
  virtual void send(ZephlinkMessage message) = 0;
  // Hands on a message whose text is made already, the same for every recipient of a broadcast;
  // a session that writes no text sends the message as send does.
  virtual void sendPrepared(const ZephlinkMessage& message, const std::shared_ptr<const std::string>& /*text*/) {
    send(message);
  }
  // A status view made fresh on each call.
  virtual Json toJSONObject() = 0;

  // The peer address that the properties this session stores, and the channel properties it sets,
  // count against (PropertyLedger); none where nothing is counted.
  virtual std::optional<std::string> storageAddress() const { return std::nullopt; }

  // Writes a property without telling anyone (the router's signal strengths do this).
  virtual void putProperty(const std::string& key, const Json& value) = 0;
};

using ZephlinkSessionPtr = std::shared_ptr<ZephlinkSession>;

}  // namespace zephlink
