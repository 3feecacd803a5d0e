/*
 * Checks host names and builds the websocket address, the cover address and the small records used
 * when following another instance. eventsUrl refuses any host that isPlainHost rejects, so such a
 * host never becomes a websocket address. songKey feeds artworkAddress, so the cover address
 * follows the artist and title. Nothing here keeps state between calls.
 */
#include "api/remote/RemoteInstance.h"

#include <algorithm>
#include <stdexcept>

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

#include "api/PlayerStateRecord.h"
#include "platform/Text.h"
#include "platform/net/HttpClient.h"

namespace brelvox::remote {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

bool isPlainHost(const std::string& host) {
  if (host.empty()) return false;
  // More than three characters means at least two between the brackets: "[::]" passes, while "[]"
  // and "[:]" do not. A bare IPv6 address fails the name check below because of its colons.
  if (host.front() == '[')
    return host.size() > 3 && host.back() == ']' && std::all_of(host.begin() + 1, host.end() - 1, isIpv6Char);
  return std::all_of(host.begin(), host.end(), isNameChar);
}

bool isThisComputer(const std::string& host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // A host made of dots alone is empty by now and names nothing.
  if (name.empty()) return false;
  if (text::equalsIgnoreCase(name, "localhost")) return true;
  const std::string self = QHostInfo::localHostName().toStdString();
  if (!self.empty() && (text::equalsIgnoreCase(name, self) || text::equalsIgnoreCase(name, self + ".local"))) return true;
  QHostAddress address;
  // Only literal addresses parse here, so any other name ends as false without a lookup.
  if (!address.setAddress(QString::fromStdString(name))) return false;
  if (address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6) return true;
  if (auto mapped = address.toIPv4Address(); mapped && QHostAddress(mapped).isLoopback()) return true;
  // The tolerant comparison lets an IPv4 address match its IPv6-mapped form.
  for (const QHostAddress& own : QNetworkInterface::allAddresses())
    if (own.isEqual(address, QHostAddress::TolerantConversion)) return true;
  return false;
}

std::string eventsUrl(const std::string& host, int port) {
  if (!isPlainHost(host)) throw std::invalid_argument("Not a host name or address: " + host);
  return "ws://" + host + ":" + std::to_string(port) + "/events/";
}

std::string artworkAddress(const std::string& host, int port, const std::string& songKey) {
  return "http://" + host + ":" + std::to_string(port) + "/artwork.png?rnd=" + formUrlEncode(songKey);
}

std::string songKey(const PlayerState& record) {
  if (!record) return {};
  return json::getString(*record, "artist", "unknown") + " " + json::getString(*record, "title", "unknown");
}

std::string formUrlEncode(const std::string& text) {
  std::string out;
  size_t from = 0;
  // Each piece between spaces is encoded separately, so the plus signs added here are not escaped
  // themselves. Two spaces in a row give an empty piece and therefore two plus signs.
  for (size_t space = text.find(' '); space != std::string::npos; from = space + 1, space = text.find(' ', from))
    out += HttpClient::urlEncode(text.substr(from, space - from)) + '+';
  return out + HttpClient::urlEncode(text.substr(from));
}

Json connectionRecord(const std::optional<std::string>& title, int64_t nowMillis, bool error) {
  Json r = record::makeErrorRecord(title.value_or(""), nowMillis);
  if (!title || title->empty()) r.erase("title");
  if (!error) r.erase("error");
  return r;
}

}  // namespace brelvox::remote
