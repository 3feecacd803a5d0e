// Multicast DNS: this instance is announced on every local IPv4 address; other instances found become
// player-menu entries, Ombrix devices found get a device link.
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "app/Brelvox.h"
#include "app/ui/Icons.h"
#include "platform/Log.h"
#include "platform/mdns/Mdns.h"

namespace brelvox {

namespace {

class MdnsForwarder : public MdnsServiceListener {
 public:
  explicit MdnsForwarder(Brelvox& app) : app_(app) {}
  void serviceAdded(const MdnsServiceEvent& e) override { app_.serviceAdded(e); }
  void serviceRemoved(const MdnsServiceEvent& e) override { app_.serviceRemoved(e); }
  void serviceResolved(const MdnsServiceEvent& e) override { app_.serviceResolved(e); }

 private:
  Brelvox& app_;
};

std::string lowerCase(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

}  // namespace

void Brelvox::startMdnsThread() {
  mdnsListener_ = std::make_unique<MdnsForwarder>(*this);
  mdnsThread_ = std::thread([this] { initMDNS(); });
}

void Brelvox::initMDNS() {
  std::lock_guard lock(mdnsMutex_);
  if (mdnsResponders_ || mdnsShutDown_) return;
  mdnsResponders_.emplace();
  std::vector<InterfaceAddress> addresses;
  try {
    addresses = localIPv4Addresses();
  } catch (const std::exception& e) {
    log::failure("mDNS interfaces", e);
    return;
  }
  const std::string instance = "Brelvox " + hostname_;
  for (const InterfaceAddress& address : addresses) {
    try {
      auto responder = std::make_unique<MdnsResponder>(address.text);
      responder->registerService("_http._tcp.", instance, 6123, {"path=index.html"});
      responder->registerService("_ws._tcp.", instance, 6123, {"path=/events/"});
      responder->addServiceListener("_ws._tcp.local.", mdnsListener_.get());
      mdnsResponders_->push_back(std::move(responder));
      log::err("mDNS announced on " + address.text);
    } catch (const std::exception& e) {
      log::err(e.what());  // the responder's failures name their address already
    }
  }
}

void Brelvox::serviceAdded(const MdnsServiceEvent&) {}

void Brelvox::serviceResolved(const MdnsServiceEvent& event) {
  if (event.ipv4Addresses.empty()) return;
  const std::string& name = event.name;
  const std::string& address = event.ipv4Addresses.front();
  const std::string lower = lowerCase(name);
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "box") == 0 && event.port == 81) {
    const std::string url = "ws://" + address + ":81";
    log::out("Service resolved: " + url);
    linkOmbrixDevice(url, name);
  } else if (name.rfind("Brelvox ", 0) == 0) {
    const std::string peer = name.substr(name.find(' ') + 1);
    if (peer == hostname_) return;
    log::err("Found another Brelvox: " + peer + "/" + address);
    onGuiThread([this, peer, address] { createRemoteBrelvoxEntry(peer, address); });
  } else {
    log::err("not a ombrix: " + name);
  }
}

void Brelvox::serviceRemoved(const MdnsServiceEvent& event) {
  const std::string name = lowerCase(event.name);
  if (name.rfind("brelvox", 0) != 0 || event.ipv4Addresses.empty()) return;
  const std::string address = event.ipv4Addresses.front();
  log::err("Removing Host selection in player menu for " + name + "/" + address);
  onGuiThread([this, address] { destroyRemoteBrelvoxEntry(address); });
}

QAction* Brelvox::getRemoteBrelvoxEntry(const std::string& address) const {
  // Compared whole: by its end alone, "studio" would match the entry of "mystudio".
  const QString wanted = QString::fromStdString("player-remote-" + address);
  for (QAction* entry : remoteBrelvoxMenuItems_) {
    const QString command = entry->data().toString().isEmpty() ? entry->text() : entry->data().toString();
    if (command == wanted) return entry;
  }
  return nullptr;
}

QAction* Brelvox::createRemoteBrelvoxEntry(const std::string& name, const std::string& address) {
  const QString label = QString::fromStdString(name == address ? name : name + " (" + address + ")");
  if (QAction* existing = getRemoteBrelvoxEntry(address)) {
    existing->setText(label);
    return existing;
  }
  QAction* entry = addItem(playerMenu_, label, "player-remote-" + address, true, false);
  entry->setIcon(getIcon("/icon48.png"));
  playerButtonGroup_->addAction(entry);
  remoteBrelvoxMenuItems_.push_back(entry);
  return entry;
}

void Brelvox::destroyRemoteBrelvoxEntry(const std::string& address) {
  QAction* entry = getRemoteBrelvoxEntry(address);
  if (!entry) return;
  playerButtonGroup_->removeAction(entry);
  remoteBrelvoxMenuItems_.erase(std::find(remoteBrelvoxMenuItems_.begin(), remoteBrelvoxMenuItems_.end(), entry));
  playerMenu_->removeAction(entry);
  entry->deleteLater();
}

void Brelvox::shutDownMDNS() {
  if (mdnsThread_.joinable()) mdnsThread_.join();
  std::lock_guard lock(mdnsMutex_);
  if (std::exchange(mdnsShutDown_, true) || !mdnsResponders_) return;
  log::err("Please Wait for mDNS to unregister....");
  for (auto& responder : *mdnsResponders_) {
    try {
      log::err("Unregister " + responder->address());
      responder->unregisterAllServices();
      responder->close();
    } catch (const std::exception& e) {
      log::failure("mDNS unregister", e);
    }
  }
  mdnsResponders_->clear();
}

}  // namespace brelvox
