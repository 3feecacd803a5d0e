#pragma once
// What every session shares: its message listeners, its property-change listeners and its properties.
// The relay client, remote sessions and the server-side sessions build on it.

#include <memory>
#include <vector>

#include "platform/PropertyChangeSupport.h"
#include <mutex>

#include "zephlink/ListenerList.h"
#include "zephlink/PropertyLedger.h"
#include "zephlink/SharedJsonObject.h"
#include "zephlink/ZephlinkSession.h"
#include "zephlink/util/PathWorkAllowance.h"

namespace zephlink {

class ZephlinkSessionBase : public ZephlinkSession, public std::enable_shared_from_this<ZephlinkSessionBase> {
 public:
  ~ZephlinkSessionBase() override;
  void addMessageListener(std::shared_ptr<ZephlinkMessageListener> listener) override;
  void removeMessageListener(const std::shared_ptr<ZephlinkMessageListener>& listener) override;
  bool hasMessageListener(const std::shared_ptr<ZephlinkMessageListener>& listener) const;
  std::vector<std::shared_ptr<ZephlinkMessageListener>> getMessageListeners() const;

  void addPropertyChangeListener(brelvox::PropertyChangeListenerPtr listener) override;
  void addPropertyChangeListener(const std::string& key, brelvox::PropertyChangeListenerPtr listener);
  void removePropertyChangeListener(const brelvox::PropertyChangeListenerPtr& listener) override;
  void firePropertyChange(const std::string& key, const std::optional<Json>& oldValue,
                          const std::optional<Json>& newValue) override;
  void putProperty(const std::string& key, const Json& value) override;

  ZephlinkSessionPtr self() { return shared_from_this(); }
  // What this session's messages may still spend on paths (a connection's remote sessions share
  // their connection's).
  PathWorkAllowance& pathWork() const { return pathWork_; }
  // The size of the properties' keys and compact values together.
  size_t propertyBytes() const { return properties_.byteSize(); }
  // Gives back to its address what this session's properties were counted for (when it goes).
  void releaseStoredProperties();

 protected:
  // Calls every message listener with this session and the message, in parallel; waits for all.
  void notifyMessageListeners(const ZephlinkMessage& message);
  size_t messageListenerCount() const { return messageListeners_.size(); }

  SharedJsonObject properties_;
  brelvox::PropertyChangeSupport propertyChangeSupport_;

 private:
  ListenerList<ZephlinkMessageListener> messageListeners_;
  mutable PathWorkAllowance pathWork_;
  std::mutex chargesMutex_;  // one counted change at a time
  PropertyLedger::Charges charges_;
};

}  // namespace zephlink
