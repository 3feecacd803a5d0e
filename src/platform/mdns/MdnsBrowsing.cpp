// Browsing a service type: each service found is resolved once for its port, IPv4 address and text
// records, and what the resolution found is kept so that its removal can say which address went away.

#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include "platform/Log.h"
#include "platform/mdns/MdnsResponderImpl.h"

namespace brelvox {

namespace {

using Browser = MdnsResponder::Impl::Browser;

// Avahi calls this with the Browser that startBrowsing registered as userdata. guardCallback keeps
// exceptions from unwinding through the C library.
void browseCallback(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char*, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* browser = static_cast<Browser*>(userdata);
  guardCallback("mDNS browsing", [&] { browser->owner->onBrowse(*browser, iface, protocol, event, name, domain); });
}

// Passes the resolver on as well, so that onResolved can tell whether the result belongs to the
// current resolution.
void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                     const char* name, const char*, const char* domain, const char*, const AvahiAddress* address,
                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* browser = static_cast<Browser*>(userdata);
  guardCallback("mDNS resolution", [&] {
    browser->owner->onResolved(*browser, resolver, event, name, domain, address, port, txt);
  });
}

// The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" get different keys. The
// type is left out because each Browser covers a single type.
std::string keyOf(const char* name, const char* domain) {
  return std::string(name ? name : "") + '\n' + (domain ? domain : "");
}

std::vector<std::string> textRecordsOf(AvahiStringList* txt) {
  std::vector<std::string> records;
  // Records are copied by their stated size, not up to a zero byte, because a text record may hold
  // binary data.
  for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item))
    records.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                         avahi_string_list_get_size(item));
  return records;
}

}  // namespace

// Does nothing while a browser exists, so repeated calls do not browse the type twice. Avahi keeps
// the address of the Browser as userdata, so the object must not move or be destroyed while its
// Avahi browser lives.
void MdnsResponder::Impl::startBrowsing(Browser& browser) {
  if (browser.browser) return;
  browser.browser = avahi_service_browser_new(client, interfaceIndex, AVAHI_PROTO_INET, browser.type.type.c_str(),
                                              browser.type.domain.c_str(), AvahiLookupFlags(0), &browseCallback,
                                              &browser);
  if (!browser.browser)
    throw MdnsError(describe("cannot browse " + browser.type.qualified() + ": " +
                             avahi_strerror(avahi_client_errno(client))));
}

void MdnsResponder::Impl::startAllBrowsing() {
  for (auto& browser : browsers) {
    // Each type is tried on its own, so one that cannot be browsed is logged and the rest still
    // start.
    try {
      startBrowsing(*browser);
    } catch (const MdnsError& e) {
      log::err(e.what());
    }
  }
}

// Keeps browser.found in step with the daemon: an appearance creates or resets an entry and starts
// its resolution, and a removal takes the entry out and reports what it last held.
void MdnsResponder::Impl::onBrowse(Browser& browser, AvahiIfIndex iface, AvahiProtocol protocol,
                                   AvahiBrowserEvent event, const char* name, const char* domain) {
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // An appearance of a known key reuses its entry; the reset below drops the old port,
      // addresses and records so that they cannot pass for the new ones.
      Found& found = browser.found[keyOf(name, domain)];
      found.last = MdnsServiceEvent{};
      found.last.name = name;
      found.last.type = MdnsServiceType{browser.type.type, domain}.qualified();
      // Queued before the resolver is created, so the listener hears of the service before its
      // resolution. The event is passed by value, and later changes to found.last do not reach the
      // queued copy.
      deliver(browser.listener, &MdnsServiceListener::serviceAdded, found.last);
      // A resolution still running from an earlier appearance is ended before its pointer is
      // overwritten.
      if (found.resolver) avahi_service_resolver_free(found.resolver);
      found.resolver = avahi_service_resolver_new(client, iface, protocol, name, browser.type.type.c_str(), domain,
                                                  AVAHI_PROTO_INET, AvahiLookupFlags(0), &resolveCallback, &browser);
      // Without a resolver the entry stays, so the later removal is still reported, with name and
      // type only.
      if (!found.resolver)
        log::err(describe("cannot resolve \"" + std::string(name) + "\": " + avahi_strerror(avahi_client_errno(client))));
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = browser.found.find(keyOf(name, domain));
      // A removal is reported only for a service that has an entry, and so was announced as added.
      if (it == browser.found.end()) break;
      if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
      // The event is moved out first because erasing the entry destroys it.
      MdnsServiceEvent gone = std::move(it->second.last);
      browser.found.erase(it);
      deliver(browser.listener, &MdnsServiceListener::serviceRemoved, std::move(gone));
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      log::err(describe("browsing " + browser.type.qualified() + " failed: " +
                        avahi_strerror(avahi_client_errno(client))));
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
  }
}

void MdnsResponder::Impl::onResolved(Browser& browser, AvahiServiceResolver* resolver, AvahiResolverEvent event,
                                     const char* name, const char* domain, const AvahiAddress* address,
                                     uint16_t port, AvahiStringList* txt) {
  auto it = browser.found.find(keyOf(name, domain));
  // A result counts only if it comes from the resolver recorded in the entry; one for a service
  // that is gone or being resolved anew is dropped.
  if (it == browser.found.end() || it->second.resolver != resolver) {
    avahi_service_resolver_free(resolver);
    return;
  }
  Found& found = it->second;
  if (event == AVAHI_RESOLVER_FOUND) {
    found.last.port = port;
    // Cleared first, so a result without an IPv4 address leaves the list empty instead of keeping
    // an older address.
    found.last.ipv4Addresses.clear();
    if (address && address->proto == AVAHI_PROTO_INET) {
      char text[AVAHI_ADDRESS_STR_MAX];
      found.last.ipv4Addresses.emplace_back(avahi_address_snprint(text, sizeof text, address));
    }
    found.last.textRecords = textRecordsOf(txt);
    deliver(browser.listener, &MdnsServiceListener::serviceResolved, found.last);
  } else {
    // The listener is not told of a failed resolution. The entry keeps port 0 and no addresses,
    // and its removal will report just that.
    log::err(describe("cannot resolve \"" + std::string(name) + "\": " + avahi_strerror(avahi_client_errno(client))));
  }
  // One resolution per appearance; the arguments above belong to the resolver, so it goes last.
  found.resolver = nullptr;
  avahi_service_resolver_free(resolver);
}

// Queues a removal for each known service and forgets the Avahi handles without freeing them.
// Clearing the browser pointer is what lets startBrowsing create a new one afterwards, as it
// returns early on a non-null pointer.
void MdnsResponder::Impl::reportAllRemoved() {
  for (auto& browser : browsers) {
    for (auto& [key, found] : browser->found)
      deliver(browser->listener, &MdnsServiceListener::serviceRemoved, std::move(found.last));
    // What the client made goes with the client.
    browser->found.clear();
    browser->browser = nullptr;
  }
}

// Hands the call to the delivery thread, so no listener code runs inside an Avahi callback. The
// closure owns its event but holds the listener as a plain pointer, so the listener must outlive
// the queued calls. Calls run in posting order, and those posted after the delivery has stopped
// are dropped.
void MdnsResponder::Impl::deliver(MdnsServiceListener* listener,
                                  void (MdnsServiceListener::*method)(const MdnsServiceEvent&),
                                  MdnsServiceEvent event) {
  delivery.post([listener, method, event = std::move(event)] { (listener->*method)(event); });
}

}  // namespace brelvox
