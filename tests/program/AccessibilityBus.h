#pragma once
// Reads a Qt program's window from outside, as a screen reader does: through the accessibility
// interface on D-Bus. A private dbus-daemon stands in for both the session bus and the accessibility
// bus, and this object answers "org.a11y.Bus" on it, which is how a Qt program finds that bus and
// learns that a screen reader runs. A program started with DBUS_SESSION_BUS_ADDRESS = address() then
// publishes its widgets there.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QString>
#include <QThread>

#include <sys/types.h>

#include "program/AnnouncingDaemon.h"

namespace brelvox::test {

class A11yBusService;

class AccessibilityBus {
 public:
  // folder: where the bus's socket and configuration go.
  explicit AccessibilityBus(const QString& folder);
  ~AccessibilityBus();

  bool ok() const { return connection_.has_value() && connection_->isConnected(); }
  const std::string& error() const { return error_; }
  std::string address() const { return address_; }

  // The names of every accessible object of the program with that pid (labels give their text); empty
  // while it has published none.
  std::vector<std::string> accessibleNames(pid_t pid);

 private:
  // The program's connection that publishes its accessible objects.
  std::optional<QString> treeOwner(pid_t pid);

  std::unique_ptr<AnnouncingDaemon> daemon_;
  std::string address_;
  std::string error_;
  std::optional<QDBusConnection> connection_;
  QThread serviceThread_;
  std::unique_ptr<A11yBusService> service_;
  std::map<pid_t, QString> treeOwners_;
};

}  // namespace brelvox::test
