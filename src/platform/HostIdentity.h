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

bool isSiteLocalIPv4(const std::string& dotted);

}  // namespace brelvox
