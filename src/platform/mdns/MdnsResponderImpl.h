#pragma once
// The inside of MdnsResponder, shared by its files. The fields from `started` on are touched only
// under the event loop's lock (or before the loop thread starts, or after it has ended): by Avahi's
// callbacks, which run with it held on the loop thread, and by the public methods, which take it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include "platform/mdns/Mdns.h"
#include "platform/mdns/MdnsDelivery.h"

namespace brelvox {

struct MdnsResponder::Impl {
  struct Service {
    Impl* owner = nullptr;
    MdnsServiceType type;
    std::string name;  // the announced name, an alternative after a collision
    uint16_t port = 0;
    std::vector<std::string> textRecords;
    AvahiEntryGroup* group = nullptr;
  };

  struct Found {
    AvahiServiceResolver* resolver = nullptr;  // while a resolution is pending
    MdnsServiceEvent last;                     // name and type, plus the last resolution's results
  };

  struct Browser {
    Impl* owner = nullptr;
    MdnsServiceType type;
    MdnsServiceListener* listener = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::map<std::string, Found> found;  // by name and domain
  };

  Impl(std::string address, int interfaceIndex);
  ~Impl();

  // Called with the loop lock held (or before the loop thread runs).
  void onClientState(AvahiClient* c, AvahiClientState state);
  // Makes a client; throws MdnsError on failure while constructing, later tries again after a while.
  void connect(AvahiClientFlags flags);
  void scheduleReconnect(unsigned delayMs);
  void reconnect();
  // Drops the client and everything made through it, reporting the services found as removed.
  void forgetDaemon();
  bool daemonRunning() const;
  bool daemonConnected() const;
  // Ends the loop thread and frees every Avahi object; the lifecycle mutex is held.
  void shutDown();

  // Publishing (MdnsPublishing.cpp). publish() returns an Avahi error code, 0 on success.
  int publish(Service& service);
  void publishAll();
  void resetAll();
  void withdrawAll();
  void onGroupState(Service& service, AvahiEntryGroupState state);
  void rename(Service& service);

  // Browsing (MdnsBrowsing.cpp).
  void startBrowsing(Browser& browser);
  void startAllBrowsing();
  void onBrowse(Browser& browser, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* domain);
  void onResolved(Browser& browser, AvahiServiceResolver* resolver, AvahiResolverEvent event,
                  const char* name, const char* domain, const AvahiAddress* address, uint16_t port,
                  AvahiStringList* txt);
  void reportAllRemoved();
  void deliver(MdnsServiceListener* listener, void (MdnsServiceListener::*method)(const MdnsServiceEvent&),
               MdnsServiceEvent event);

  std::string describe(const std::string& what) const;

  const std::string address;
  const int interfaceIndex;

  std::mutex lifecycle;  // held by every public method around the loop lock; close() takes it alone
  bool closed = false;
  AvahiThreadedPoll* poll = nullptr;
  MdnsDelivery delivery;

  bool started = false;  // the loop thread runs; before that a lost daemon fails the construction
  AvahiClient* client = nullptr;
  AvahiTimeout* reconnectTimer = nullptr;
  bool daemonLost = false;
  bool reconnectFailing = false;  // the system bus itself cannot be reached
  std::vector<std::unique_ptr<Service>> services;
  std::vector<std::unique_ptr<Browser>> browsers;
};

// The kernel index of the interface that holds ipv4Address; throws MdnsError when none does.
int mdnsInterfaceIndexOf(const std::string& ipv4Address);

}  // namespace brelvox
