/*
 * Keeps a mutex-guarded list of registrations and announces a change to the ones that match it.
 * The list is read and changed only under the lock, while the listeners run after it is released,
 * so a listener may add, remove or fire on the same object without a deadlock.
 */
#include "platform/PropertyChangeSupport.h"

#include <algorithm>

namespace brelvox {

namespace {

class FunctionListener : public PropertyChangeListener {
 public:
  explicit FunctionListener(std::function<void(const PropertyChangeEvent&)> fn) : fn_(std::move(fn)) {}
  void propertyChange(const PropertyChangeEvent& event) override { fn_(event); }

 private:
  std::function<void(const PropertyChangeEvent&)> fn_;
};

}  // namespace

PropertyChangeListenerPtr makePropertyChangeListener(std::function<void(const PropertyChangeEvent&)> fn) {
  return std::make_shared<FunctionListener>(std::move(fn));
}

void PropertyChangeSupport::addPropertyChangeListener(PropertyChangeListenerPtr listener) {
  // A null listener is dropped here, so firing can call each stored pointer without a check.
  if (!listener) return;
  std::lock_guard lock(mutex_);
  registrations_.push_back({std::nullopt, std::move(listener)});
}

void PropertyChangeSupport::addPropertyChangeListener(const std::string& propertyName,
                                                      PropertyChangeListenerPtr listener) {
  if (!listener) return;
  std::lock_guard lock(mutex_);
  registrations_.push_back({propertyName, std::move(listener)});
}

void PropertyChangeSupport::removePropertyChangeListener(const PropertyChangeListenerPtr& listener) {
  remove(std::nullopt, listener);
}

void PropertyChangeSupport::removePropertyChangeListener(const std::string& propertyName,
                                                         const PropertyChangeListenerPtr& listener) {
  remove(propertyName, listener);
}

void PropertyChangeSupport::remove(const std::optional<std::string>& propertyName,
                                   const PropertyChangeListenerPtr& listener) {
  std::lock_guard lock(mutex_);
  // Both parts must match: a listener added for all properties stays when it is removed by a name.
  // Only the first match goes, so a listener added twice is still told once.
  auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    return r.listener == listener && r.propertyName == propertyName;
  });
  if (it != registrations_.end()) registrations_.erase(it);
}

void PropertyChangeSupport::firePropertyChange(const std::string& propertyName,
                                               const std::optional<Json>& oldValue,
                                               const std::optional<Json>& newValue) {
  // A missing value on either side is always announced, even when both are missing.
  if (oldValue && newValue && json::strictEquals(*oldValue, *newValue)) return;
  // The copied pointers keep a listener alive through this round, even if another thread removes
  // it meanwhile; it may then still hear this change.
  std::vector<PropertyChangeListenerPtr> told;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_)
      if (!r.propertyName || *r.propertyName == propertyName) told.push_back(r.listener);
  }
  if (told.empty()) return;
  const PropertyChangeEvent event{propertyName, oldValue, newValue};
  // An exception from a listener leaves the loop, and the listeners after it are not told.
  for (const auto& listener : told) listener->propertyChange(event);
}

bool PropertyChangeSupport::hasListeners(const std::string& propertyName) const {
  std::lock_guard lock(mutex_);
  return std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    return !r.propertyName || *r.propertyName == propertyName;
  });
}

}  // namespace brelvox
