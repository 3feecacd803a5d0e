/*
 * Starts a private bus daemon, offers org.a11y.Bus on it and then walks a program's accessible
 * objects with blocking D-Bus calls. The constructor sets up daemon, connection and answering
 * thread in that order, each needing the one before. A lookup by pid first finds the bus
 * connection that owns the object tree, then collects names from its root downwards.
 */
#include "program/AccessibilityBus.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>

namespace brelvox::test {

namespace {

constexpr int kCallTimeoutMs = 3000;
// Kept short because a search for the tree's owner can spend this long on each connection that
// gives no answer.
constexpr int kProbeTimeoutMs = 300;
const QString kRoot = "/org/a11y/atspi/accessible/root";
// The walk keeps no record of visited objects, so this cap is what ends it if the tree loops or
// keeps growing.
constexpr int kMostObjects = 2000;
const QString kAccessible = "org.a11y.atspi.Accessible";

// Only this bus: no service files, so nothing is started on demand, and anyone may talk to anyone.
QString configFor(const QString& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>custom</type>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

struct Node {
  QString service;
  QString path;
};

// Gives nullopt when the call fails or times out, but an empty vector when the object answers and
// has no children. The owner search depends on that difference: a root without children still
// counts as a tree.
std::optional<std::vector<Node>> childrenOf(const QDBusConnection& bus, const Node& node,
                                            int timeoutMs = kCallTimeoutMs) {
  QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetChildren"),
                                QDBus::Block, timeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  std::vector<Node> children;
  const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
  // The reply is an array of (service, path) structures, and QDBusArgument must be read in exactly
  // that nesting. Each child carries its own service, so later calls go to the connection named
  // there.
  list.beginArray();
  while (!list.atEnd()) {
    QString service;
    QDBusObjectPath path;
    list.beginStructure();
    list >> service >> path;
    list.endStructure();
    children.push_back({service, path.path()});
  }
  list.endArray();
  return children;
}

QString nameOf(const QDBusConnection& bus, const Node& node) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(node.service, node.path, "org.freedesktop.DBus.Properties", "Get");
  get << kAccessible << QString("Name");
  QDBusMessage reply = bus.call(get, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // Properties.Get wraps its value in a D-Bus variant, which has to be unwrapped before the text
  // can be read.
  return reply.arguments().at(0).value<QDBusVariant>().variant().toString();
}

}  // namespace

// Tells a Qt program that the accessibility bus is this very bus and that a screen reader is on. It
// answers on a thread of its own: the program asks while the test waits on the program.
class A11yBusService : public QDBusVirtualObject {
 public:
  explicit A11yBusService(QString address) : address_(std::move(address)) {}
  QString introspect(const QString&) const override { return {}; }
  // Returning true tells Qt that the message was dealt with, so the unknown cases send their own
  // error reply first. Any property of org.a11y.Status reads as true, whichever name is asked for.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() == "org.a11y.Bus" && message.member() == "GetAddress") {
      connection.send(message.createReply(address_));
      return true;
    }
    const QList<QVariant> args = message.arguments();
    if (message.interface() == "org.freedesktop.DBus.Properties" && message.member() == "Get" && args.size() == 2 &&
        args[0].toString() == "org.a11y.Status") {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
      return true;
    }
    connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
    return true;
  }

 private:
  QString address_;
};

AccessibilityBus::AccessibilityBus(const QString& folder) {
  const QString configPath = folder + "/a11y-bus.conf";
  QFile config(configPath);
  if (!config.open(QIODevice::WriteOnly) || config.write(configFor(folder + "/a11y-bus").toUtf8()) < 0) {
    error_ = "cannot write the bus configuration";
    return;
  }
  // Closing flushes the buffered text to disk before the daemon reads the file.
  config.close();
  daemon_ = std::make_unique<AnnouncingDaemon>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + configPath.toStdString(), "--nofork",
                               "--print-address=1"},
      10000);
  address_ = daemon_->announcement();
  if (address_.empty()) {
    error_ = "dbus-daemon does not start";
    return;
  }
  connection_ = QDBusConnection::connectToBus(QString::fromStdString(address_), "brelvox-test-a11y");
  service_ = std::make_unique<A11yBusService>(QString::fromStdString(address_));
  serviceThread_.start();
  // The move comes before the registration below, so that calls are handled in the service's
  // thread even while the test's thread is blocked.
  service_->moveToThread(&serviceThread_);
  if (!connection_->isConnected() || !connection_->registerService("org.a11y.Bus") ||
      !connection_->registerVirtualObject("/org/a11y/bus", service_.get()))
    error_ = "cannot offer org.a11y.Bus: " + connection_->lastError().message().toStdString();
}

// The object is unregistered and its thread joined before the members go. They are then destroyed
// in reverse order of declaration: the service first, its thread after it and the daemon last.
AccessibilityBus::~AccessibilityBus() {
  if (connection_) {
    connection_->unregisterObject("/org/a11y/bus");
    QDBusConnection::disconnectFromBus("brelvox-test-a11y");
  }
  serviceThread_.quit();
  serviceThread_.wait();
}

// Only a found owner is remembered. A program that has not published its tree yet is searched for
// again on the next call.
std::optional<QString> AccessibilityBus::treeOwner(pid_t pid) {
  if (auto known = treeOwners_.find(pid); known != treeOwners_.end()) return known->second;
  const QDBusConnection& bus = *connection_;
  for (const QString& service : bus.interface()->registeredServiceNames().value()) {
    // Names starting with a colon are the unique ones, one for each connection; skipping the
    // others avoids probing a connection twice.
    if (!service.startsWith(':') || bus.interface()->servicePid(service).value() != static_cast<uint>(pid)) continue;
    // The program's session connection does not answer for the tree; its accessibility connection does.
    if (!childrenOf(bus, {service, kRoot}, kProbeTimeoutMs)) continue;
    treeOwners_[pid] = service;
    return service;
  }
  return std::nullopt;
}

std::vector<std::string> AccessibilityBus::accessibleNames(pid_t pid) {
  std::vector<std::string> names;
  if (!ok()) return names;
  const std::optional<QString> owner = treeOwner(pid);
  if (!owner) return names;
  // Used as a stack, so the walk goes depth first and takes the last child first: a root with
  // children A and B gives root, B, B's descendants, then A.
  std::vector<Node> pending{{*owner, kRoot}};
  for (int visited = 0; !pending.empty() && visited < kMostObjects; ++visited) {
    Node node = pending.back();
    pending.pop_back();
    names.push_back(nameOf(*connection_, node).toStdString());
    // An object that fails to answer still leaves an entry, an empty name, but adds no children.
    if (auto children = childrenOf(*connection_, node)) pending.insert(pending.end(), children->begin(), children->end());
  }
  return names;
}

}  // namespace brelvox::test
