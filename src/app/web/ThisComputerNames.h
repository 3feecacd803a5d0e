#pragma once
// Whether the Host of a request names this computer. A page on a name that an attacker's DNS points at
// this computer sends its own name as Host, so a browser's handshake (which carries an Origin) must
// name this computer; programs send no Origin and may know it by any name.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brelvox {

struct LocalNames {
  std::string hostname;                // as the system gives it
  std::vector<std::string> addresses;  // interface addresses as text, IPv6 possibly with a "%scope"
};

// host: a Host header's value, with or without port, IPv6 in brackets.
bool hostNamesThisComputer(std::string_view host, const LocalNames& names);

// origin: an Origin header's value. Only http:// or https:// and a host naming this computer pass;
// "null", other schemes and anything with a path or more are no page of this computer.
bool originNamesThisComputer(std::string_view origin, const LocalNames& names);

// The names of this computer, read again once they are a few seconds old.
class ThisComputerNames {
 public:
  bool named(std::string_view host);
  bool namedByOrigin(std::string_view origin);

 private:
  const LocalNames& current();

  std::mutex mutex_;
  LocalNames names_;
  std::chrono::steady_clock::time_point readAt_{};
  bool read_ = false;
};

}  // namespace brelvox
