// Multicast DNS: this instance is announced on every local IPv4 address; other instances found become
// player-menu entries, Ombrix devices found get a device link.
#include <utility>

#include <QString>

#include "app/BrelvoxServices.h"
#include "platform/Log.h"
#include "platform/mdns/Mdns.h"

namespace brelvox {

namespace {

// Passes each listener event to the method of the same name on the application. It holds a plain
// reference, so the application must outlive every responder that still uses this listener.
class MdnsForwarder : public MdnsServiceListener {
 public:
  explicit MdnsForwarder(BrelvoxServices& app) : app_(app) {}
  void serviceAdded(const MdnsServiceEvent& e) override { app_.serviceAdded(e); }
  void serviceRemoved(const MdnsServiceEvent& e) override { app_.serviceRemoved(e); }
  void serviceResolved(const MdnsServiceEvent& e) override { app_.serviceResolved(e); }

 private:
  BrelvoxServices& app_;
};

std::string lowerCase(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

}  // namespace

// The listener must exist before the thread starts, because initMDNS() gives its raw pointer to
// each responder.
void BrelvoxServices::startMdnsThread() {
  mdnsListener_ = std::make_unique<MdnsForwarder>(*this);
  mdnsThread_ = std::thread([this] { initMDNS(); });
}

// The mutex is held for the whole set-up, so a shutdown cannot see a half-filled list. The engaged
// optional marks the set-up as done: a second call returns at once, even if the first found no
// addresses.
void BrelvoxServices::initMDNS() {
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
  const std::string instance = "Brelvox " + hub_.hostname();
  for (const InterfaceAddress& address : addresses) {
    // Each address has its own try block, so a failure on one interface leaves the others
    // announced. A responder that throws is destroyed here and never enters the list.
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

void BrelvoxServices::serviceAdded(const MdnsServiceEvent&) {}

// Sorts a resolved service by name and port: a name ending in "box" on port 81 gets a device link,
// and a name starting with "Brelvox " becomes a menu entry. Only the first IPv4 address is used.
void BrelvoxServices::serviceResolved(const MdnsServiceEvent& event) {
  if (event.ipv4Addresses.empty()) return;
  const std::string& name = event.name;
  const std::string& address = event.ipv4Addresses.front();
  const std::string lower = lowerCase(name);
  // The length test comes first because size() - 3 would wrap around for shorter names. "MyBox"
  // has 5 characters, so the comparison starts at index 2 and finds "box".
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "box") == 0 && event.port == 81) {
    const std::string url = "ws://" + address + ":81";
    log::out("Service resolved: " + url);
    linkOmbrixDevice(url, name);
  } else if (name.rfind("Brelvox ", 0) == 0) {
    // For "Brelvox den" the space is at index 7, so the peer is "den". This program announces
    // itself under the same pattern, hence the check against its own hostname.
    const std::string peer = name.substr(name.find(' ') + 1);
    if (peer == hub_.hostname()) return;
    log::err("Found another Brelvox: " + peer + "/" + address);
    hub_.view().showRemoteInstance(peer, address);
  } else {
    log::err("not a ombrix: " + name);
  }
}

void BrelvoxServices::serviceRemoved(const MdnsServiceEvent& event) {
  // Lower-casing makes this prefix test ignore case, unlike the one in serviceResolved(). The menu
  // entry is found by address alone; the name only goes to the log.
  const std::string name = lowerCase(event.name);
  if (name.rfind("brelvox", 0) != 0 || event.ipv4Addresses.empty()) return;
  const std::string address = event.ipv4Addresses.front();
  log::err("Removing Host selection in player menu for " + name + "/" + address);
  hub_.view().hideRemoteInstance(address);
}

void BrelvoxServices::shutDownMDNS() {
  // The join must come before the lock: the thread takes mdnsMutex_ in initMDNS(), so joining
  // while holding it could wait forever.
  if (mdnsThread_.joinable()) mdnsThread_.join();
  std::lock_guard lock(mdnsMutex_);
  // The flag is set even when there are no responders, so a later initMDNS() does nothing and a
  // second shutdown returns here.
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
