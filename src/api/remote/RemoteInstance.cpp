#include "api/remote/RemoteInstance.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

#include "api/PlayerStateRecord.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/images/Images.h"
#include "platform/net/HttpClient.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox::remote {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::string songKeyOf(const Json& record) {
  return json::getString(record, "artist", "unknown") + " " + json::getString(record, "title", "unknown");
}

std::string withoutBrackets(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// One lookup, shared by the thread that waits for it and the thread that makes it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::string> addresses;
};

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
  std::string name = withoutBrackets(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (text::equalsIgnoreCase(name, "localhost")) return true;
  const std::string self = QHostInfo::localHostName().toStdString();
  if (!self.empty() && (text::equalsIgnoreCase(name, self) || text::equalsIgnoreCase(name, self + ".local"))) return true;
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(name))) return false;
  if (address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6) return true;
  if (auto mapped = address.toIPv4Address(); mapped && QHostAddress(mapped).isLoopback()) return true;
  for (const QHostAddress& own : QNetworkInterface::allAddresses())
    if (own.isEqual(address, QHostAddress::TolerantConversion)) return true;
  return false;
}

HostResolver systemResolver(int64_t timeoutMs) {
  return [timeoutMs](const std::string& host) {
    auto lookup = std::make_shared<Lookup>();
    TaskRunner::shared().run("BrelvoxRemote lookup", [lookup, name = withoutBrackets(host)] {
      std::vector<std::string> found;
      for (const QHostAddress& address : QHostInfo::fromName(QString::fromStdString(name)).addresses())
        found.push_back(address.toString().toStdString());
      std::lock_guard lock(lookup->mutex);
      lookup->addresses = std::move(found);
      lookup->finished = true;
      lookup->done.notify_all();
    });
    std::unique_lock lock(lookup->mutex);
    lookup->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lookup->finished; });
    return lookup->addresses;
  };
}

bool resolvesToThisComputer(const std::string& host, const HostResolver& resolve) {
  if (isThisComputer(host)) return true;
  if (!resolve) return false;
  const std::vector<std::string> addresses = resolve(host);
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return isThisComputer(a); });
}

std::string eventsUrl(const std::string& host, int port) {
  if (!isPlainHost(host)) throw std::invalid_argument("Not a host name or address: " + host);
  return "ws://" + host + ":" + std::to_string(port) + "/events/";
}

std::string artworkAddress(const std::string& host, int port, const std::string& songKey) {
  return "http://" + host + ":" + std::to_string(port) + "/artwork.png?rnd=" + formUrlEncode(songKey);
}

std::string songKey(const PlayerState& record) { return record ? songKeyOf(*record) : std::string(); }

CoverKey coverKey(const Json& message, uint64_t connection) {
  if (const Json* stamp = json::find(message, "artworkStamp"))
    if (auto number = json::readInt(*stamp)) return {connection, std::to_string(*number)};
  return {connection, songKeyOf(message)};
}

bool changesWhatIsShown(const PlayerState& before, const Json& after) {
  if (!before || !before->is_object() || !after.is_object()) return true;
  auto shown = [](const Json& message) {
    Json copy = message;
    for (const char* key : {"position", "timeProgress", "lastStateFetch"}) copy.erase(key);
    return copy;
  };
  return shown(*before) != shown(after);
}

Artwork fetchCover(const std::string& address) {
  try {
    const HttpResponse response = HttpClient(kCoverDeadlineMs, static_cast<size_t>(kMaxCoverBytes)).get(address);
    if (!response.ok()) throw std::runtime_error("HTTP " + std::to_string(response.status) + " " + response.error);
    QImage scaled = resizeImage(decodeImage(QByteArray::fromStdString(response.body)), "256x256");
    if (scaled.isNull()) throw std::runtime_error("no image");
    return std::make_shared<const QImage>(std::move(scaled));
  } catch (const std::exception& e) {
    log::failure("BrelvoxRemote cover " + address, e);
    return nullptr;
  }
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
