/*
 * Turns text into checked mDNS inputs: a dotted service type becomes a type and a domain, and an
 * IPv4 address becomes the index of the interface that holds it. The responder's constructor,
 * registerService() and addServiceListener() run these before they touch Avahi, so bad text ends
 * in an MdnsError.
 */
#include <QHostAddress>
#include <QNetworkInterface>

#include <arpa/inet.h>

#include <avahi-common/domain.h>

#include "platform/mdns/Mdns.h"
#include "platform/mdns/MdnsResponderImpl.h"

namespace brelvox {

namespace {

std::vector<std::string> splitLabels(const std::string& text) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // After the last dot `dot` is npos and the count is huge; substr cuts it to what is left.
    // "a..b" gives an empty middle label, and empty text gives one empty label.
    labels.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

bool isIPv4(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

MdnsServiceType parseMdnsServiceType(const std::string& text) {
  std::string trimmed = text;
  // "_http._tcp.local." loses its final dot here and becomes type "_http._tcp", domain "local";
  // "_http._tcp" alone gets "local" below.
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  std::vector<std::string> labels = splitLabels(trimmed);
  MdnsServiceType parsed;
  if (labels.size() >= 2) {
    parsed.type = labels[0] + "." + labels[1];
    for (size_t i = 2; i < labels.size(); ++i) parsed.domain += (i > 2 ? "." : "") + labels[i];
  }
  if (parsed.domain.empty()) parsed.domain = "local";
  // The size test comes first because labels[1] does not exist for a single label.
  const bool valid = labels.size() >= 2 && (labels[1] == "_tcp" || labels[1] == "_udp") &&
                     avahi_is_valid_service_type_strict(parsed.type.c_str()) &&
                     avahi_is_valid_domain_name(parsed.domain.c_str());
  if (!valid) throw MdnsError("not a service type: \"" + text + "\"");
  return parsed;
}

std::vector<InterfaceAddress> localIPv4Addresses() {
  std::vector<InterfaceAddress> result;
  for (const InterfaceAddress& address : HostEnvironment::system().addresses())
    if (isIPv4(address.text)) result.push_back(address);
  return result;
}

int mdnsInterfaceIndexOf(const std::string& ipv4Address) {
  QHostAddress wanted(QString::fromStdString(ipv4Address));
  // A host name or an IPv6 address fails here, since only dotted IPv4 text parses to this
  // protocol.
  if (wanted.protocol() != QAbstractSocket::IPv4Protocol)
    throw MdnsError("not an IPv4 address: \"" + ipv4Address + "\"");
  const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& iface : interfaces)
    for (const QNetworkAddressEntry& entry : iface.addressEntries())
      if (entry.ip() == wanted) return iface.index();
  // Every 127.x address is the loopback interface's, though only 127.0.0.1 is listed on it.
  if (wanted.isLoopback())
    for (const QNetworkInterface& iface : interfaces)
      if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) return iface.index();
  throw MdnsError("no local network interface holds " + ipv4Address);
}

}  // namespace brelvox
