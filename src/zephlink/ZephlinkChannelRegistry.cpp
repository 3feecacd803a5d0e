// The registry of channels, its one-second tracker and its shutdown.
#include <atomic>
#include <cmath>
#include <exception>

#include <QHostInfo>

#include "platform/threads/WorkerPool.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/ChannelRegistry.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

namespace {
// Lets exists() answer without calling instance(), which would make the registry; once set it is
// not reset.
std::atomic<bool> registryMade{false};
}  // namespace

ChannelRegistry::ChannelRegistry() {
  // The pool is made first so that it is destroyed after the registry, whose tracker uses it.
  brelvox::WorkerPool::shared();
  registryMade = true;
}

bool ChannelRegistry::exists() { return registryMade; }

ChannelRegistry::~ChannelRegistry() { stopTracker(); }

ChannelRegistry& ChannelRegistry::instance() {
  static ChannelRegistry registry;
  return registry;
}

void ChannelRegistry::startTrackerLocked() {
  // getChannel calls this with registry.mutex held, so trackerMutex_ comes second in the lock
  // order. A joinable tracker_ means that one was started; after stopTracker has moved it away,
  // the next getChannel starts another.
  std::lock_guard lock(trackerMutex_);
  if (tracker_.joinable()) return;
  trackerStop_ = false;
  tracker_ = std::thread([this] { trackerLoop(); });
}

void ChannelRegistry::stopTracker() {
  std::thread ending;
  {
    std::lock_guard lock(trackerMutex_);
    trackerStop_ = true;
    // Moved out under the lock but joined outside it: the tracker needs trackerMutex_ to wake from
    // its wait, so joining with the lock held would deadlock. The move also leaves just one of two
    // concurrent callers with a thread to join.
    ending = std::move(tracker_);
  }
  trackerWake_.notify_all();
  if (ending.joinable()) {
    // A thread cannot join itself, so a stop called from within a tick lets the thread run out on
    // its own.
    if (ending.get_id() == std::this_thread::get_id())
      ending.detach();
    else
      ending.join();
  }
}

bool ChannelRegistry::trackerRunning() {
  std::lock_guard lock(trackerMutex_);
  return tracker_.joinable();
}

void ChannelRegistry::trackerLoop() {
  for (;;) {
    {
      std::unique_lock lock(trackerMutex_);
      // The predicate makes this true on a stop, even one set before the wait began, and false
      // when the period has passed. The lock is released before the tick, so stopTracker need not
      // wait for the tick to set its flag.
      if (trackerWake_.wait_for(lock, std::chrono::milliseconds(periodMs.load()), [this] { return trackerStop_; }))
        return;
    }
    try {
      ZephlinkChannel::everySecond();
    } catch (...) {
      // A failed tick is dropped; the tracker never stops on its own.
    }
  }
}

int64_t ChannelRegistry::now() {
  // Without a clock set through setClock no lock is taken. The acquire pairs with the release
  // there; clock_ is copied under the lock and called outside it, so a slow clock holds nobody up.
  if (!customClock_.load(std::memory_order_acquire)) return brelvox::currentTimeMillis();
  brelvox::Clock clock;
  {
    std::lock_guard lock(clockMutex_);
    clock = clock_;
  }
  return clock();
}

void ChannelRegistry::setClock(brelvox::Clock clock) {
  std::lock_guard lock(clockMutex_);
  // An empty clock brings the system clock back.
  clock_ = clock ? std::move(clock) : brelvox::systemClock();
  customClock_.store(true, std::memory_order_release);
}

// ---- static operations of the channel ----

ZephlinkChannelPtr ZephlinkChannel::getChannel(const std::optional<std::string>& name) {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  // Looked up while the name is unset, so a name given through setHostname stays; setting it to
  // nullopt brings the lookup back at the next getChannel.
  if (!registry.hostname) {
    QString host = QHostInfo::localHostName();
    if (!host.isEmpty()) registry.hostname = host.toStdString();
  }
  registry.startTrackerLocked();
  registry.hookRegistered = true;
  // initTracker passes no name to get just the setup above.
  if (!name) return nullptr;
  auto it = registry.channels.find(*name);
  if (it != registry.channels.end()) {
    it->second->touch();
    return it->second;
  }
  // Lookup and creation share one hold of registry.mutex, so two callers asking for the same new
  // name get the same channel.
  auto channel = std::make_shared<ZephlinkChannel>(Key{}, *name);
  registry.channels.emplace(*name, channel);
  return channel;
}

ZephlinkChannelPtr ZephlinkChannel::getChannelFor(const std::string& caller, const std::optional<std::string>& name,
                                                  std::string& refusal) {
  if (!name) return nullptr;
  auto& registry = ChannelRegistry::instance();
  {
    std::lock_guard lock(registry.mutex);  // recursive: getChannel below takes it again
    if (!registry.channels.count(*name)) {
      auto found = registry.madeBy.find(caller);
      const size_t made = found == registry.madeBy.end() ? 0 : found->second;
      if (registry.channels.size() >= kMaxChannels) {
        refusal = "the relay holds " + std::to_string(kMaxChannels) + " channels";
        return nullptr;
      }
      if (made >= kMaxChannelsMadePerCaller) {
        refusal = "this address has made " + std::to_string(kMaxChannelsMadePerCaller) + " channels";
        return nullptr;
      }
      if (registry.channels.size() >= kMaxChannels - kChannelsKeptForNewcomers && made >= kNewcomerChannels) {
        refusal = "the relay keeps its last " + std::to_string(kChannelsKeptForNewcomers) +
                  " channels for addresses that made fewer than " + std::to_string(kNewcomerChannels);
        return nullptr;
      }
      ++registry.madeBy[caller];
      registry.makerOf[*name] = caller;
    }
    return getChannel(name);
  }
}

size_t ZephlinkChannel::channelsMadeBy(const std::string& caller) {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  auto it = registry.madeBy.find(caller);
  return it == registry.madeBy.end() ? 0 : it->second;
}

ZephlinkChannelPtr ZephlinkChannel::findChannel(const std::string& name) {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  auto it = registry.channels.find(name);
  return it == registry.channels.end() ? nullptr : it->second;
}

void ZephlinkChannel::initTracker() { getChannel(std::nullopt); }

// Hands out copies of the shared pointers, so callers can loop without registry.mutex, and a
// channel erased meanwhile lives on until they let go.
std::vector<ZephlinkChannelPtr> ZephlinkChannel::getChannels() {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  std::vector<ZephlinkChannelPtr> out;
  out.reserve(registry.channels.size());
  for (const auto& [name, channel] : registry.channels) out.push_back(channel);
  return out;
}

std::vector<ZephlinkChannelPtr> ZephlinkChannel::channelsWithMember(const ZephlinkSession* session) {
  std::vector<ZephlinkChannelPtr> out;
  for (auto& channel : getChannels())
    if (channel->hasMember(session)) out.push_back(std::move(channel));
  return out;
}

void ZephlinkChannel::removeFromAllChannels(const ZephlinkSessionPtr& session, bool announce) {
  if (!session) return;
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.removalLock);
  for (const auto& channel : getChannels()) channel->removeMember(session, announce);
  if (session->isRootConnection() && ZephlinkRemoteSession::isInitialized())
    for (const auto& child : ZephlinkRemoteSession::children(session.get())) removeFromAllChannels(child, announce);
}

void ZephlinkChannel::setChannelRoot(const std::optional<std::string>& folder) {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.channelRoot = folder;
}

std::optional<std::string> ZephlinkChannel::getChannelRoot() {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return registry.channelRoot;
}

void ZephlinkChannel::setHostname(const std::optional<std::string>& hostname) {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.hostname = hostname;
}

std::optional<std::string> ZephlinkChannel::getHostname() {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return registry.hostname;
}

bool ZephlinkChannel::isTrackerRunning() { return ChannelRegistry::instance().trackerRunning(); }

bool ZephlinkChannel::isShutdownHookRegistered() {
  auto& registry = ChannelRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return registry.hookRegistered;
}

void ZephlinkChannel::setClock(brelvox::Clock clock) { ChannelRegistry::instance().setClock(std::move(clock)); }

void ZephlinkChannel::setTrackerPeriod(int64_t ms) { ChannelRegistry::instance().periodMs = ms; }

int64_t ZephlinkChannel::now() { return ChannelRegistry::instance().now(); }

void ZephlinkChannel::everySecond() {
  auto& registry = ChannelRegistry::instance();
  try {
    BLOBManager::sweepStaleUploads();
    auto channels = getChannels();
    brelvox::WorkerPool::shared().forEach(channels, [](const ZephlinkChannelPtr& c) { c->tickStatistics(); });
    {
      // Held while an idle channel hibernates, so that a getChannel of the same name made meanwhile
      // loads the properties just saved.
      std::lock_guard lock(registry.mutex);
      int64_t time = now();
      for (auto it = registry.channels.begin(); it != registry.channels.end();) {
        auto& channel = it->second;
        if (channel->isRetiring(time, registry.makerOf.count(it->first) > 0)) {
          channel->hibernate();
          if (auto maker = registry.makerOf.find(it->first); maker != registry.makerOf.end()) {
            if (auto count = registry.madeBy.find(maker->second); count != registry.madeBy.end() && --count->second == 0)
              registry.madeBy.erase(count);
            registry.makerOf.erase(maker);
          }
          it = registry.channels.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& channel : getChannels()) {
      try {
        channel->saveIfDirty();
      } catch (const std::exception& e) {
        ZephlinkServer::logError("NADA", e);
      }
    }
  } catch (const std::exception& e) {
    ZephlinkServer::logError("NADA", e);
  }
}

bool ZephlinkChannel::isRetiring(int64_t time, bool madeByCaller) const {
  if (memberCount() > 0 || isPermanent()) return false;
  // Reading a channel touches it: only its making counts for one nobody joined.
  if (madeByCaller && !everJoined_ && time - createdAt_ > kUnjoinedLimitMs) return true;
  return time - lastAccess_ > kIdleLimitMs;
}

void ZephlinkChannel::shutdownHook() {
  // A process that never used a channel (the relay link off) has nothing to hibernate, and making
  // the registry now would start the worker pool's threads during exit.
  if (!ChannelRegistry::exists()) return;
  auto& registry = ChannelRegistry::instance();
  {
    std::lock_guard lock(registry.mutex);
    // A second call ends here. The lock is released before the loop below because getChannels
    // takes the same mutex.
    if (registry.hookRan) return;
    registry.hookRan = true;
  }
  for (const auto& channel : getChannels()) channel->hibernate();
  registry.stopTracker();
}

Json ZephlinkChannel::channelBreakdown() {
  Json out = Json::object();
  for (const auto& channel : getChannels()) out[channel->getName()] = channel->toJSONObject();
  return out;
}

}  // namespace zephlink
