#pragma once
// The process-wide state behind ZephlinkChannel's static operations (internal to the library).

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "zephlink/ZephlinkChannel.h"

namespace zephlink {

class ChannelRegistry {
 public:
  static ChannelRegistry& instance();
  // Whether instance() has made the registry; asking makes nothing.
  static bool exists();
  ~ChannelRegistry();

  // Guards the fields below; held briefly, and never while a channel's membership lock is taken.
  std::recursive_mutex mutex;
  std::map<std::string, ZephlinkChannelPtr> channels;
  // Channels made for each outside caller (its address), counted down as they retire.
  std::map<std::string, size_t> madeBy;
  std::map<std::string, std::string> makerOf;
  std::optional<std::string> channelRoot;
  std::optional<std::string> hostname;
  bool hookRegistered = false;
  bool hookRan = false;

  // Serialises removeFromAllChannels, which re-enters itself for the remote sessions of a connection.
  std::recursive_mutex removalLock;

  void startTrackerLocked();
  void stopTracker();
  bool trackerRunning();
  std::atomic<int64_t> periodMs{1000};

  int64_t now();
  void setClock(brelvox::Clock clock);

 private:
  ChannelRegistry();
  void trackerLoop();

  std::mutex trackerMutex_;
  std::condition_variable trackerWake_;
  bool trackerStop_ = false;
  std::thread tracker_;

  std::atomic<bool> customClock_{false};
  std::mutex clockMutex_;
  brelvox::Clock clock_;
};

}  // namespace zephlink
