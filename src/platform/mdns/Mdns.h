#pragma once
// Multicast DNS service announcement and discovery over the Avahi daemon: one responder per local IPv4
// address, announcing services on the interface that holds it and browsing service types there.
//
// Threads: every public method may be called from any thread, listener calls included. Listener calls
// of one responder run one at a time, in the order the daemon reported them, on a delivery thread that
// the responder owns (never on a caller's thread), with no lock of the responder held, so a listener
// may call the responder back. After close() has returned no listener call is running or will start
// (when close() is called from a listener, that one call finishes first).
//
// The daemon may be absent at construction, which throws MdnsError, or go away later: the responder
// then reports its known services as removed, waits for the daemon to return, and announces and
// browses again once it is back.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/HostIdentity.h"

namespace brelvox {

class MdnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MdnsServiceEvent {
  std::string name;                        // instance name, "Brelvox studio"
  std::string type;                        // fully qualified, "_ws._tcp.local."
  int port = 0;                            // 0 until resolved
  std::vector<std::string> ipv4Addresses;  // dotted; empty until resolved
  std::vector<std::string> textRecords;    // "key=value", in the order announced
};

// serviceAdded: a service of the browsed type appeared (name and type only).
// serviceResolved: its port, addresses and text records are known.
// serviceRemoved: it went away; carries what the last resolution found (nothing when none came).
class MdnsServiceListener {
 public:
  virtual ~MdnsServiceListener() = default;
  virtual void serviceAdded(const MdnsServiceEvent& event) = 0;
  virtual void serviceRemoved(const MdnsServiceEvent& event) = 0;
  virtual void serviceResolved(const MdnsServiceEvent& event) = 0;
};

// "_ws._tcp.local." -> service type "_ws._tcp" and domain "local"; a missing domain is "local".
struct MdnsServiceType {
  std::string type;
  std::string domain;
  std::string qualified() const { return type + "." + domain + "."; }
};
// Throws MdnsError unless text is a service type ("_name._tcp" or "_name._udp") with an optional domain.
MdnsServiceType parseMdnsServiceType(const std::string& text);

// The IPv4 addresses of the local network interfaces, interfaces in the platform's order and each one's
// addresses in order; the loopback address is among them (flagged).
std::vector<InterfaceAddress> localIPv4Addresses();

class MdnsResponder {
 public:
  // Connects to the daemon for the interface that holds ipv4Address (any 127.x address means the
  // loopback interface). Throws MdnsError when no interface holds it or the daemon cannot be reached.
  explicit MdnsResponder(const std::string& ipv4Address);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  const std::string& address() const;
  int interfaceIndex() const;

  // Announces instanceName of type ("_http._tcp." or "_http._tcp.local.") on this interface, IPv4
  // only, priority and weight 0. When the name is taken the daemon's alternative is used and a line
  // says so on standard error. Throws MdnsError for an invalid type, name, port or text record, or
  // when the daemon refuses the service; while the daemon is away the service waits for it.
  void registerService(const std::string& type, const std::string& instanceName, int port,
                       const std::vector<std::string>& textRecords);
  // Withdraws every service this responder announced. Does nothing once closed.
  void unregisterAllServices();
  // Browses type ("_ws._tcp.local.") on this interface, IPv4 only, and tells listener of what it finds.
  // The listener must stay valid until close() returns. Throws MdnsError for an invalid type.
  void addServiceListener(const std::string& type, MdnsServiceListener* listener);
  // Withdraws the announcements, stops browsing and ends the responder's threads. Idempotent; after it
  // registerService and addServiceListener throw MdnsError.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelvox
