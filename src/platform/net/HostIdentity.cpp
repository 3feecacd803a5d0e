/*
 * Works out how this computer appears on the local network: host name, private IPv4 address,
 * hardware address and the URL of its web page. The lookups reach the system through the functions
 * in HostEnvironment, so a caller can pass others instead. A std::exception during a walk over the
 * interfaces is swallowed, leaving the result gathered so far or a fallback.
 */
#include "platform/net/HostIdentity.h"

#include <algorithm>
#include <cctype>

#include <cstdlib>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QString>

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include "platform/system/Process.h"
#include "platform/Text.h"

namespace brelvox {

namespace {

std::vector<InterfaceAddress> systemAddresses() {
  std::vector<InterfaceAddress> result;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      QHostAddress ip = entry.ip();
      InterfaceAddress a;
      a.text = ip.toString().toStdString();
      a.loopback = ip.isLoopback();
      // IPv6 addresses are listed too but never marked site-local, so the lookups below pass over
      // them.
      a.siteLocal = ip.protocol() == QAbstractSocket::IPv4Protocol && isSiteLocalIPv4(a.text);
      a.hardwareAddress = iface.hardwareAddress().toStdString();
      result.push_back(a);
    }
  }
  return result;
}

std::string systemReverseName(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return address;
  char host[NI_MAXHOST];
  // NI_NAMEREQD turns a missing name into an error instead of a numeric string; either way the
  // caller gets the address text back.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return address;
  return host;
}

}  // namespace

HostEnvironment HostEnvironment::system() {
  HostEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.hostnameCommand = [] { return shellExec({"hostname"}); };
  env.addresses = &systemAddresses;
  env.reverseName = &systemReverseName;
  return env;
}

bool isSiteLocalIPv4(const std::string& dotted) {
  in_addr addr{};
  if (inet_pton(AF_INET, dotted.c_str(), &addr) != 1) return false;
  // In host order the first octet is the top byte, which the shifts below rely on.
  uint32_t a = ntohl(addr.s_addr);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::string getLocalHostname(const HostEnvironment& env) {
  if (auto v = env.getenv("COMPUTERNAME")) return *v;
  if (auto v = env.getenv("HOSTNAME")) return *v;
  if (auto out = env.hostnameCommand()) {
    std::string name(text::trim(*out));
    if (!name.empty()) return name;
  }
  try {
    for (const auto& a : env.addresses())
      if (!a.loopback && a.siteLocal) return env.reverseName(a.text);
  } catch (const std::exception&) {
  }
  return "unknown-host";
}

// Keeps the last site-local address, while getLocalHostname() asks for the name of the first, so
// with several interfaces the two can describe different ones.
std::string getLocalIP(const HostEnvironment& env) {
  std::string result;
  try {
    for (const auto& a : env.addresses())
      if (!a.loopback && a.siteLocal) result = a.text;
  } catch (const std::exception&) {
  }
  return result;
}

namespace {

// A name that can stand as the host of an address: letters, digits, dots and dashes only.
bool isUsableHostName(const std::string& name) {
  // 253 is the longest DNS name in text form, and "unknown-host" is the placeholder of
  // getLocalHostname(), which no device could resolve.
  if (name.empty() || name.size() > 253 || name == "unknown-host" || name.front() == '-' || name.front() == '.')
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

std::string getWebInterfaceURL(const HostEnvironment& env) {
  // Without a private address the host name is the next best thing other devices may reach; failing
  // that, the page at least opens on this computer.
  std::string host = getLocalIP(env);
  if (host.empty()) host = getLocalHostname(env);
  if (!isUsableHostName(host)) host = "127.0.0.1";
  return "http://" + host + ":6123/";
}

std::string getLocalMAC(const HostEnvironment& env) {
  std::string result;
  try {
    for (const auto& a : env.addresses()) {
      if (a.loopback || !a.siteLocal) continue;
      // Ends the walk but keeps an address found on an earlier interface.
      if (a.hardwareAddress.empty()) break;
      QString mac = QString::fromStdString(a.hardwareAddress).toUpper();
      mac.replace(':', '-');
      result = mac.toStdString();
    }
  } catch (const std::exception&) {
  }
  return result;
}

std::string capFirstLetter(const std::string& text) {
  if (text.empty()) return text;
  // Going through QString upper-cases a whole character rather than one UTF-8 byte: "élan" becomes
  // "Élan".
  QString s = QString::fromStdString(text);
  return (s.left(1).toUpper() + s.mid(1)).toStdString();
}

std::string ombrixDeviceIdFor(const std::string& hostname) {
  QString cap = QString::fromStdString(capFirstLetter(hostname));
  // The cut is to 10 characters but starts at 12: "workstation" (11) gives "BreloWorkstation",
  // while "workstation7" (12) gives "BreloWorkstatio".
  if (cap.size() >= 12) cap = cap.left(10);
  return "Brelo" + cap.toStdString();
}

}  // namespace brelvox
