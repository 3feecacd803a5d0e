/*
 * Stores a session's properties and passes its messages and property changes on to listeners.
 * firePropertyChange books the change in the ledger against the session's address and then tells
 * the listeners, while putProperty stores without telling them. The charges gathered on the way
 * are given back when the session is destroyed, or earlier through releaseStoredProperties.
 */
#include "zephlink/ZephlinkSessionBase.h"

#include "platform/threads/WorkerPool.h"
#include "zephlink/PropertyLimits.h"

namespace zephlink {

void ZephlinkSessionBase::addMessageListener(std::shared_ptr<ZephlinkMessageListener> listener) {
  messageListeners_.add(std::move(listener));
}

void ZephlinkSessionBase::removeMessageListener(const std::shared_ptr<ZephlinkMessageListener>& listener) {
  messageListeners_.remove(listener);
}

bool ZephlinkSessionBase::hasMessageListener(const std::shared_ptr<ZephlinkMessageListener>& listener) const {
  return messageListeners_.contains(listener);
}

std::vector<std::shared_ptr<ZephlinkMessageListener>> ZephlinkSessionBase::getMessageListeners() const {
  return messageListeners_.snapshot();
}

void ZephlinkSessionBase::addPropertyChangeListener(brelvox::PropertyChangeListenerPtr listener) {
  propertyChangeSupport_.addPropertyChangeListener(std::move(listener));
}

void ZephlinkSessionBase::addPropertyChangeListener(const std::string& key,
                                                    brelvox::PropertyChangeListenerPtr listener) {
  propertyChangeSupport_.addPropertyChangeListener(key, std::move(listener));
}

void ZephlinkSessionBase::removePropertyChangeListener(const brelvox::PropertyChangeListenerPtr& listener) {
  propertyChangeSupport_.removePropertyChangeListener(listener);
}

// The derived part is already gone here, so the release must not depend on an overridden
// storageAddress; it works from charges_ alone.
ZephlinkSessionBase::~ZephlinkSessionBase() { releaseStoredProperties(); }

void ZephlinkSessionBase::releaseStoredProperties() {
  std::lock_guard lock(chargesMutex_);
  PropertyLedger::releaseAll(charges_);
}

void ZephlinkSessionBase::firePropertyChange(const std::string& key, const std::optional<Json>& oldValue,
                                             const std::optional<Json>& newValue) {
  {
    // Held over measuring, storing and booking, so the sizes fit the change. It is let go before
    // the listeners run, as one of them may set another property of this session.
    std::lock_guard lock(chargesMutex_);
    const auto address = storageAddress();
    if (!newValue) {
      const size_t before = properties_.byteSize();
      properties_.put(key, std::nullopt);
      PropertyLedger::shrunk(before, properties_.byteSize(), address, charges_);
    } else if (auto refused = PropertyLedger::put(properties_, key, [&](const Json*) { return *newValue; },
                                                  PropertyLimits::kSession, address, charges_)) {
      // The throw skips the listeners, so they are not told of a value that was refused.
      throw PropertyRefused("Session " + getConnectionId().value_or("null") + ": " + *refused);
    }
  }
  propertyChangeSupport_.firePropertyChange(key, oldValue, newValue);
}

// What the relay notes itself (signal readings a message names) stays under the same caps; past them the
// reading is dropped, as nobody asked for it.
void ZephlinkSessionBase::putProperty(const std::string& key, const Json& value) {
  properties_.putBounded(key, [&](const Json*) { return value; }, PropertyLimits::kSession);
}

void ZephlinkSessionBase::notifyMessageListeners(const ZephlinkMessage& message) {
  auto listeners = messageListeners_.snapshot();
  // A shared pointer must own the session already, so this cannot be called from a constructor.
  auto session = self();
  brelvox::WorkerPool::shared().forEach(listeners, [&](const auto& listener) { listener->onMessage(session, message); });
}

}  // namespace zephlink
