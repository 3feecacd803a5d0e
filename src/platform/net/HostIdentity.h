#pragma once
// The program's name and address on the local network.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brelvox {

struct InterfaceAddress {
  std::string text;      // dotted for IPv4
  bool loopback = false;
  bool siteLocal = false;
  std::string hardwareAddress;  // the interface's, "00:1A:2B:3C:4D:5E"; empty when it has none
};

struct HostEnvironment {
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<std::optional<std::string>()> hostnameCommand;
  // Interfaces in the platform's order, each with its addresses in order. Throws on failure.
  std::function<std::vector<InterfaceAddress>()> addresses;
  // The host name of an address (the reverse name, or the address text when there is none).
  std::function<std::string(const std::string&)> reverseName;

  static HostEnvironment system();
};

std::string getLocalHostname(const HostEnvironment& env = HostEnvironment::system());
std::string getLocalIP(const HostEnvironment& env = HostEnvironment::system());
std::string getWebInterfaceURL(const HostEnvironment& env = HostEnvironment::system());
std::string capFirstLetter(const std::string& text);
std::string ombrixDeviceIdFor(const std::string& hostname);
// The hardware address of the interface holding the last site-local address, as upper-case hex bytes
// joined by "-" ("00-1A-2B-3C-4D-5E"); empty when there is none. The walk stops at a qualifying
// interface without a hardware address.
std::string getLocalMAC(const HostEnvironment& env = HostEnvironment::system());

bool isSiteLocalIPv4(const std::string& dotted);

}  // namespace brelvox
