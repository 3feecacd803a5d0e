#include "platform/mdns/Mdns.h"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "platform/Log.h"
#include "platform/mdns/MdnsResponderImpl.h"

namespace brelvox {

namespace {

// How long to wait before asking for a client again when the system bus itself could not be reached.
constexpr unsigned kReconnectDelayMs = 2000;

// Holds the event loop's lock for a scope, so a throw from a public method still releases it.
// Declared after the lifecycle guard, it is released first.
class LoopLock {
 public:
  explicit LoopLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~LoopLock() { avahi_threaded_poll_unlock(poll_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
  auto* impl = static_cast<MdnsResponder::Impl*>(userdata);
  guardCallback("mDNS daemon state", [&] { impl->onClientState(c, state); });
}

void reconnectCallback(AvahiTimeout*, void* userdata) {
  auto* impl = static_cast<MdnsResponder::Impl*>(userdata);
  guardCallback("mDNS reconnect", [&] { impl->reconnect(); });
}

// DNS stores each text string behind a one-byte length, hence the limit of 255.
void checkTextRecords(const std::vector<std::string>& records) {
  for (const std::string& record : records)
    if (record.empty() || record.size() > 255)
      throw MdnsError("a text record must hold 1 to 255 bytes: \"" + record + "\"");
}

}  // namespace

MdnsResponder::Impl::Impl(std::string address_, int interfaceIndex_)
    : address(std::move(address_)), interfaceIndex(interfaceIndex_) {}

// When the MdnsResponder constructor throws, its destructor does not run, and this one frees what
// was made so far. After close() there is nothing left to do.
MdnsResponder::Impl::~Impl() { shutDown(); }

std::string MdnsResponder::Impl::describe(const std::string& what) const {
  return "mDNS on " + address + ": " + what;
}

bool MdnsResponder::Impl::daemonRunning() const {
  return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
}

// Wider than daemonRunning(): browsing may start while the daemon is still settling its host name,
// but announcing waits for the running state.
bool MdnsResponder::Impl::daemonConnected() const {
  if (!client) return false;
  AvahiClientState state = avahi_client_get_state(client);
  return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
         state == AVAHI_CLIENT_S_COLLISION;
}

void MdnsResponder::Impl::onClientState(AvahiClient* c, AvahiClientState state) {
  // The first call may come from inside avahi_client_new, before it has returned the client.
  client = c;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (daemonLost) log::err(describe("the Avahi daemon is back"));
      daemonLost = false;
      startAllBrowsing();
      // publish() skips a group that still holds records, so only new services and those emptied
      // by resetAll() or cut off by forgetDaemon() are announced.
      publishAll();
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon is settling its host name; the services go up again once it runs.
      resetAll();
      startAllBrowsing();
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
    case AVAHI_CLIENT_FAILURE:
      if (!started) break;  // the constructor reports it
      log::err(describe(std::string("lost the Avahi daemon (") + avahi_strerror(avahi_client_errno(c)) +
                        "), waiting for it to return"));
      // The client is not freed inside its own callback; the loop does it outside, at once the first
      // time, so the services are reported gone without delay.
      scheduleReconnect(daemonLost ? kReconnectDelayMs : 0);
      // Set after the delay is chosen: the first failure since the daemon last ran reconnects
      // after 0 ms, and a further one with no running state in between waits 2000 ms.
      daemonLost = true;
      break;
  }
}

void MdnsResponder::Impl::connect(AvahiClientFlags flags) {
  int error = 0;
  AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), flags, &clientCallback, this, &error);
  // The callback may already have stored a client during the call above; on failure this replaces
  // it with null, so no later step uses a client that was never returned.
  client = made;
  if (made) {
    reconnectFailing = false;
    return;
  }
  // Before `started` is set the caller is still in the constructor and gets the error; afterwards
  // there is nobody to throw to, so the timer tries again.
  if (!started) throw MdnsError(describe(std::string("cannot reach the Avahi daemon: ") + avahi_strerror(error)));
  // Said once per outage, not at every try.
  if (!reconnectFailing)
    log::err(describe(std::string("cannot reach the Avahi daemon (") + avahi_strerror(error) + "), trying again"));
  reconnectFailing = true;
  scheduleReconnect(kReconnectDelayMs);
}

void MdnsResponder::Impl::scheduleReconnect(unsigned delayMs) {
  const AvahiPoll* api = avahi_threaded_poll_get(poll);
  timeval when{};
  avahi_elapse_time(&when, delayMs, 0);
  // One timer serves every reconnect. Asking again while it is pending moves its due time instead
  // of adding a second attempt.
  if (reconnectTimer)
    api->timeout_update(reconnectTimer, &when);
  else
    reconnectTimer = api->timeout_new(api, &when, &reconnectCallback, this);
}

void MdnsResponder::Impl::reconnect() {
  forgetDaemon();
  // From now on a daemon that is not there yet is waited for instead of failing the client.
  connect(AVAHI_CLIENT_NO_FAIL);
}

void MdnsResponder::Impl::forgetDaemon() {
  reportAllRemoved();
  // The groups die with the client below. Clearing the pointers makes publish() create new groups
  // rather than use freed ones.
  for (auto& service : services) service->group = nullptr;
  // Freeing the client frees its groups, browsers and resolvers with it.
  if (client) avahi_client_free(client);
  client = nullptr;
}

// The order matters. Stopping the thread first means no callback runs during the rest; the client
// goes before the services and browsers, whose addresses its callbacks hold; the timer goes before
// the poll that made it. The caller must not hold the loop lock, because the stop waits for the
// loop thread, which needs that lock to finish.
void MdnsResponder::Impl::shutDown() {
  if (!poll) return;
  avahi_threaded_poll_stop(poll);
  if (client) avahi_client_free(client);
  client = nullptr;
  services.clear();
  browsers.clear();
  if (reconnectTimer) avahi_threaded_poll_get(poll)->timeout_free(reconnectTimer);
  reconnectTimer = nullptr;
  avahi_threaded_poll_free(poll);
  poll = nullptr;
}

MdnsResponder::MdnsResponder(const std::string& ipv4Address)
    : impl_(std::make_unique<Impl>(ipv4Address, mdnsInterfaceIndexOf(ipv4Address))) {
  Impl& d = *impl_;
  d.poll = avahi_threaded_poll_new();
  if (!d.poll) throw MdnsError(d.describe("cannot make the event loop"));
  // No loop lock is needed yet, as the loop thread does not exist. Without the no-fail flag, an
  // absent daemon makes the construction throw.
  d.connect(AvahiClientFlags(0));
  // Set before the thread starts, so that a failure seen by its first callback leads to a
  // reconnect instead of being ignored.
  d.started = true;
  if (avahi_threaded_poll_start(d.poll) < 0) {
    d.started = false;
    throw MdnsError(d.describe("cannot start the event loop thread"));
  }
}

MdnsResponder::~MdnsResponder() {
  try {
    close();
  } catch (const std::exception& e) {
    log::failure(impl_->describe("closing"), e);
  }
}

const std::string& MdnsResponder::address() const { return impl_->address; }

int MdnsResponder::interfaceIndex() const { return impl_->interfaceIndex; }

void MdnsResponder::registerService(const std::string& type, const std::string& instanceName, int port,
                                    const std::vector<std::string>& textRecords) {
  auto service = std::make_unique<Impl::Service>();
  service->owner = impl_.get();
  service->type = parseMdnsServiceType(type);
  if (!avahi_is_valid_service_name(instanceName.c_str()))
    throw MdnsError("not a service instance name: \"" + instanceName + "\"");
  if (port < 0 || port > 65535) throw MdnsError("not a port: " + std::to_string(port));
  checkTextRecords(textRecords);
  service->name = instanceName;
  service->port = static_cast<uint16_t>(port);
  service->textRecords = textRecords;

  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->closed) throw MdnsError(impl_->describe("the responder is closed"));
  LoopLock loop(impl_->poll);
  if (impl_->daemonRunning()) {
    int error = impl_->publish(*service);
    if (error < 0) {
      if (service->group) avahi_entry_group_free(service->group);
      service->group = nullptr;
      // The daemon went away before this client heard of it: the service waits for its return, as it
      // does once the client knows.
      if (error != AVAHI_ERR_NO_DAEMON && error != AVAHI_ERR_DISCONNECTED)
        throw MdnsError(impl_->describe("cannot announce \"" + service->name + "\": " + avahi_strerror(error)));
    }
  }
  impl_->services.push_back(std::move(service));
}

// Listeners stay in place, and new services can be registered afterwards.
void MdnsResponder::unregisterAllServices() {
  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->closed) return;
  LoopLock loop(impl_->poll);
  impl_->withdrawAll();
}

void MdnsResponder::addServiceListener(const std::string& type, MdnsServiceListener* listener) {
  if (!listener) throw MdnsError("no listener for " + type);
  auto browser = std::make_unique<Impl::Browser>();
  browser->owner = impl_.get();
  browser->type = parseMdnsServiceType(type);
  browser->listener = listener;

  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->closed) throw MdnsError(impl_->describe("the responder is closed"));
  LoopLock loop(impl_->poll);
  // Otherwise the browser waits in the list until a state change calls startAllBrowsing(). The
  // listener is kept as a plain pointer and is not owned here.
  if (impl_->daemonConnected()) impl_->startBrowsing(*browser);
  impl_->browsers.push_back(std::move(browser));
}

void MdnsResponder::close() {
  {
    std::lock_guard lifecycle(impl_->lifecycle);
    // Set under the mutex, so a method that gets the mutex later sees it and never locks the freed
    // poll. A second close(), such as the destructor's, finds the poll null in shutDown().
    impl_->closed = true;
    impl_->shutDown();
  }
  // Outside the lifecycle lock: a listener that is calling back in right now must get through first.
  impl_->delivery.stop();
}

}  // namespace brelvox
