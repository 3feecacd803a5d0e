/*
 * Decides whether a Host or Origin value means this machine. The value is reduced to a bare
 * lower-case host, which is then tried as "localhost", as an address and as a form of the
 * hostname. The free functions keep no state; the class supplies them with the machine's names,
 * which it caches under a mutex.
 */
#include "app/web/ThisComputerNames.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/net/HostIdentity.h"
#include "platform/Text.h"

namespace brelvox {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host part of a Host value without brackets, port or a final dot; empty when it is malformed.
std::string hostPart(std::string_view value) {
  std::string host = lower(text::trim(value));
  std::string port;
  // "[::1]:6123" splits into host "::1" and port ":6123", while "[::1]x" is refused.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string::npos) return {};
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return {};
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    // The port keeps its colon, which the digit check skips. An IPv6 address without brackets
    // fails there: "fe80::1" gives the port "::1", whose second colon is no digit.
    port = host.substr(colon);
    host.resize(colon);
  }
  if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return {};
  if (host.ends_with('.')) host.pop_back();
  return host;
}

// The address in one canonical text form, or empty when the text is no address.
std::string canonicalAddress(std::string text) {
  // inet_pton takes no scope, so "fe80::1%eth0" is cut to "fe80::1".
  if (size_t scope = text.find('%'); scope != std::string::npos) text.resize(scope);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char bytes[16];
  // Going to bytes and back gives each address one spelling, so "0:0:0:0:0:0:0:1" and "::1"
  // compare equal.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return inet_ntop(AF_INET, bytes, out, sizeof out) ? out : "";
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return inet_ntop(AF_INET6, bytes, out, sizeof out) ? out : "";
  return {};
}

bool isLoopbackAddress(const std::string& canonical) {
  in_addr v4{};
  // The shift leaves the first octet, so all of 127.x.x.x counts, not just 127.0.0.1.
  if (inet_pton(AF_INET, canonical.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return canonical == "::1";
}

LocalNames readLocalNames() {
  LocalNames names;
  // The zeroed buffer and the size less one keep a terminator in place even when the name is cut
  // off.
  char hostname[256] = {};
  if (gethostname(hostname, sizeof hostname - 1) == 0) names.hostname = hostname;
  // When the interfaces cannot be listed, the hostname and loopback forms still match.
  try {
    for (const auto& a : HostEnvironment::system().addresses()) names.addresses.push_back(a.text);
  } catch (const std::exception&) {
  }
  return names;
}

}  // namespace

bool hostNamesThisComputer(std::string_view value, const LocalNames& names) {
  std::string host = hostPart(value);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  // Text that parses as an address is decided here and never compared with the hostname.
  if (std::string address = canonicalAddress(host); !address.empty()) {
    if (isLoopbackAddress(address)) return true;
    return std::any_of(names.addresses.begin(), names.addresses.end(),
                       [&](const std::string& own) { return canonicalAddress(lower(own)) == address; });
  }
  std::string full = lower(names.hostname);
  if (full.ends_with(".local")) full.resize(full.size() - 6);
  // With an empty name the loop below would accept the host ".local".
  if (full.empty()) return false;
  std::string first = full.substr(0, full.find('.'));
  // For the hostname "Desk.lan" the accepted hosts are "desk.lan", "desk.lan.local", "desk" and
  // "desk.local".
  for (const std::string& own : {full, first})
    if (host == own || host == own + ".local") return true;
  return false;
}

bool originNamesThisComputer(std::string_view origin, const LocalNames& names) {
  std::string value = lower(text::trim(origin));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!value.starts_with(scheme)) continue;
    std::string authority = value.substr(scheme.size());
    if (authority.find_first_of("/?#@\\") != std::string::npos) return false;
    return hostNamesThisComputer(authority, names);
  }
  return false;
}

// Called under the lock.
const LocalNames& ThisComputerNames::current() {
  auto now = std::chrono::steady_clock::now();
  if (!read_ || now - readAt_ > std::chrono::seconds(5)) {
    names_ = readLocalNames();
    readAt_ = now;
    read_ = true;
  }
  return names_;
}

bool ThisComputerNames::named(std::string_view host) {
  // Held through the comparison, because current() returns a reference to names_, which another
  // thread's refresh would overwrite.
  std::lock_guard lock(mutex_);
  return hostNamesThisComputer(host, current());
}

bool ThisComputerNames::namedByOrigin(std::string_view origin) {
  std::lock_guard lock(mutex_);
  return originNamesThisComputer(origin, current());
}

}  // namespace brelvox
