#pragma once
// Observers of named properties whose values are JSON values: a listener hears of every property or of
// one named property, with the name, the old and the new value. A change whose old and new values are
// both present and equal is not announced.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox {

struct PropertyChangeEvent {
  std::string propertyName;
  std::optional<Json> oldValue;  // nullopt: the property had no value
  std::optional<Json> newValue;  // nullopt: the property was removed
};

class PropertyChangeListener {
 public:
  virtual ~PropertyChangeListener() = default;
  virtual void propertyChange(const PropertyChangeEvent& event) = 0;
};

using PropertyChangeListenerPtr = std::shared_ptr<PropertyChangeListener>;

// A listener that calls fn, for callers that need no class of their own.
PropertyChangeListenerPtr makePropertyChangeListener(std::function<void(const PropertyChangeEvent&)> fn);

class PropertyChangeSupport {
 public:
  // Listeners may be added more than once; each registration is told once per change.
  void addPropertyChangeListener(PropertyChangeListenerPtr listener);
  void addPropertyChangeListener(const std::string& propertyName, PropertyChangeListenerPtr listener);
  // Removes one registration of the listener for all properties, or for the named property.
  void removePropertyChangeListener(const PropertyChangeListenerPtr& listener);
  void removePropertyChangeListener(const std::string& propertyName, const PropertyChangeListenerPtr& listener);

  // Tells the listeners for all properties and those for this name, on the calling thread, in the
  // order they were added. Listeners added or removed meanwhile take effect with the next change.
  void firePropertyChange(const std::string& propertyName, const std::optional<Json>& oldValue,
                          const std::optional<Json>& newValue);

  bool hasListeners(const std::string& propertyName) const;

 private:
  struct Registration {
    std::optional<std::string> propertyName;  // nullopt: every property
    PropertyChangeListenerPtr listener;
  };
  void remove(const std::optional<std::string>& propertyName, const PropertyChangeListenerPtr& listener);

  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
};

}  // namespace brelvox
