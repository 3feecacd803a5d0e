#include "app/players/PlayerFactory.h"

#include <map>
#include <mutex>

#include "api/audacious/AudaciousRemote.h"
#include "api/itunes/OSAScriptRemote.h"
#include "api/itunes/VBScriptRemote.h"
#include "api/mpd/MPDRemote.h"
#include "api/remote/BrelvoxRemote.h"
#include "api/spotify/SpotifyRemote.h"

namespace brelvox {

namespace {

// A function-local static is initialised on first use, so the mutex is ready even for callers that
// run during static initialisation.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, PlayerFactory::Creator>& creators() {
  static std::map<std::string, PlayerFactory::Creator> table = {
      {"mpd", [](Settings& settings, PlayerHost&, const std::string&) { return std::make_shared<MPDRemote>(settings); }},
      {"audacious",
       [](Settings& settings, PlayerHost&, const std::string&) { return std::make_shared<AudaciousRemote>(settings); }},
      {"osascript",
       [](Settings& settings, PlayerHost&, const std::string&) { return std::make_shared<OSAScriptRemote>(settings); }},
      {"vbscript",
       [](Settings& settings, PlayerHost&, const std::string&) { return std::make_shared<VBScriptRemote>(settings); }},
      {"remote",
       [](Settings& settings, PlayerHost& host, const std::string& remoteHost) -> PlayerPtr {
         // An empty host is left out instead of being passed on, so the shorter constructor
         // applies.
         if (remoteHost.empty()) return std::make_shared<BrelvoxRemote>(settings, host);
         return std::make_shared<BrelvoxRemote>(settings, host, remoteHost);
       }},
      {"spotify",
       [](Settings& settings, PlayerHost& host, const std::string&) {
         return std::make_shared<SpotifyRemote>(settings, host);
       }},
  };
  return table;
}

}  // namespace

// Tells just whether the table has an entry; it does not check that the player is installed or
// reachable.
bool PlayerFactory::available(const std::string& kind) {
  std::lock_guard lock(factoryMutex());
  return creators().count(kind) != 0;
}

PlayerPtr PlayerFactory::create(const std::string& kind, Settings& settings, PlayerHost& host,
                                const std::string& remoteHost) {
  // The creator is copied under the lock and called after its release. Making a backend may take
  // long, and a concurrent override() can then replace the table entry without touching the
  // running function. An unknown kind gives a null pointer.
  Creator creator;
  {
    std::lock_guard lock(factoryMutex());
    auto it = creators().find(kind);
    if (it == creators().end()) return nullptr;
    creator = it->second;
  }
  return creator(settings, host, remoteHost);
}

PlayerFactory::Creator PlayerFactory::override(const std::string& kind, Creator creator) {
  std::lock_guard lock(factoryMutex());
  std::swap(creators()[kind], creator);
  return creator;
}

}  // namespace brelvox
