#pragma once
// A named meeting point of sessions, found or created through one process-wide registry: members,
// routing, properties, listeners, statistics and, under a channel root, its files.
//
// Locks: removeFromAllChannels takes the registry lock before a channel's lock; addMember and
// removeMember hold the channel's lock while their fan-outs run. Everything else reads snapshots, so
// the router, broadcasts and status views take no channel lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/PropertyChangeSupport.h"
#include "zephlink/ChannelLog.h"
#include "zephlink/ListenerList.h"
#include "zephlink/PropertyLedger.h"
#include "zephlink/SharedJsonObject.h"
#include "zephlink/ZephlinkListeners.h"
#include "zephlink/ZephlinkSession.h"

namespace zephlink {

class ZephlinkChannel;
using ZephlinkChannelPtr = std::shared_ptr<ZephlinkChannel>;

class ZephlinkChannel : public ZephlinkMessageListener, public std::enable_shared_from_this<ZephlinkChannel> {
  struct Key {};

 public:
  static constexpr int64_t kIdleLimitMs = 600000;
  // Channels that outside callers can make: in all, and per caller (its address).
  static constexpr size_t kMaxChannels = 4096;
  static constexpr size_t kMaxChannelsMadePerCaller = 256;
  // The last channels are kept for addresses that have made few: a newcomer can always make some.
  static constexpr size_t kChannelsKeptForNewcomers = 512;
  static constexpr size_t kNewcomerChannels = 4;
  // A channel an outside caller made that no member ever joined goes this soon, however often read.
  static constexpr int64_t kUnjoinedLimitMs = 10000;
  // Member properties that the statuses sent to a newcomer carry together: a quarter of its send queue.
  static constexpr size_t kMaxJoinBurstPropertyBytes = 4 * 1024 * 1024;

  // Only the registry creates channels (getChannel).
  ZephlinkChannel(Key, std::string name);
  ~ZephlinkChannel() override;

  // ---- registry, tracker and files ----
  // Finds or creates the channel of that name (touching an existing one); none without a name.
  // The first call starts the tracker.
  static ZephlinkChannelPtr getChannel(const std::optional<std::string>& name);
  // getChannel for an outside caller: a channel it would make counts under the caps; past them, none
  // and refusal says why.
  static ZephlinkChannelPtr getChannelFor(const std::string& caller, const std::optional<std::string>& name,
                                          std::string& refusal);
  static size_t channelsMadeBy(const std::string& caller);
  // The channel of that name when there is one; never creates one.
  static ZephlinkChannelPtr findChannel(const std::string& name);
  static void initTracker();
  // One tick: statistics, then idle channels retired, then changed properties saved.
  static void everySecond();
  static std::vector<ZephlinkChannelPtr> getChannels();
  static std::vector<ZephlinkChannelPtr> channelsWithMember(const ZephlinkSession* session);
  // Removes the session from every channel, and for a root connection its remote sessions too;
  // announced to the members that stay unless announce is false (a relay shutting down).
  static void removeFromAllChannels(const ZephlinkSessionPtr& session, bool announce = true);
  static void setChannelRoot(const std::optional<std::string>& folder);
  static std::optional<std::string> getChannelRoot();
  static void setHostname(const std::optional<std::string>& hostname);
  static std::optional<std::string> getHostname();
  // The registry's part of the ordered shutdown: every channel hibernated, the tracker stopped and
  // joined. Runs its work once.
  static void shutdownHook();
  static bool isTrackerRunning();
  static bool isShutdownHookRegistered();
  // Test seams: the clock behind every age, and the tracker's period (set before the first getChannel).
  static void setClock(brelvox::Clock clock);
  static void setTrackerPeriod(int64_t ms);
  static int64_t now();

  void hibernate();
  std::optional<std::string> getChannelFolder() const;
  std::optional<std::string> getPropertiesFile() const;
  std::optional<std::string> getLogFile() const;
  void saveChannelProperties() { propertiesDirty_ = true; }
  bool isPropertiesDirty() const { return propertiesDirty_; }
  void setPermanent();
  bool isPermanent() const;
  void touch() { lastAccess_ = now(); }
  int64_t getIdle() const { return now() - lastAccess_; }
  int64_t getLastAccess() const { return lastAccess_; }
  // Whether a member has ever joined, and whether nothing keeps the channel any longer at time.
  bool everJoined() const { return everJoined_; }
  bool isRetiring(int64_t time, bool madeByCaller) const;

  // ---- membership and routing ----
  // beforeListed runs under the members' lock just before the session is listed, so what it sends the
  // session comes before any broadcast that reaches it, and no broadcast made once the session has
  // read that can miss it (a handshake answer and the first message after it).
  void addMember(const ZephlinkSessionPtr& session, const std::function<void()>& beforeListed = {});
  void removeMember(const ZephlinkSessionPtr& session, bool announce = true);
  void replaceMember(const std::string& connectionId, const ZephlinkSessionPtr& oldSession,
                     const ZephlinkSessionPtr& newSession, const std::function<void()>& beforeListed = {});
  // Sends receiver the status of every other member; past kMaxJoinBurstPropertyBytes of properties,
  // a status carries "propertiesWithheld" instead, and memberProperties gives them on request.
  void transmitMembers(const ZephlinkSessionPtr& receiver);
  std::optional<Json> memberProperties(const std::string& connectionId) const;
  // The router. sender may be null. Messages for another channel are dropped.
  void onMessage(const ZephlinkSessionPtr& sender, ZephlinkMessage& message);
  // As a message listener the channel routes a copy of the message.
  void onMessage(const ZephlinkSessionPtr& sender, const ZephlinkMessage& message) override;
  // Delivery to many members: to those matching meta "where" (each its own addressed copy), or else to
  // every root member that does not hold the message's source. cameFrom: the root member through which
  // the message came in, which never gets it back.
  void broadcast(ZephlinkMessage& message, const ZephlinkSession* cameFrom = nullptr);
  ZephlinkSessionPtr findMemberById(const std::string& connectionId) const;
  bool hasMember(const std::string& connectionId) const;
  bool hasMember(const ZephlinkSession* session) const;
  int32_t memberCount() const;
  std::vector<ZephlinkSessionPtr> getMembers() const;
  void addChannelListener(std::shared_ptr<ZephlinkChannelListener> listener) { channelListeners_.add(std::move(listener)); }
  void removeChannelListener(const std::shared_ptr<ZephlinkChannelListener>& listener) { channelListeners_.remove(listener); }
  void addMessageListener(std::shared_ptr<ZephlinkMessageListener> listener) { messageListeners_.add(std::move(listener)); }
  void removeMessageListener(const std::shared_ptr<ZephlinkMessageListener>& listener) { messageListeners_.remove(listener); }
  ZephlinkSessionPtr getCollector() const;
  void setCollector(const ZephlinkSessionPtr& collector);
  // Makes claimant the collector unless another connected session is; true when claimant is it now.
  bool claimCollector(const ZephlinkSessionPtr& claimant);
  bool hasCollector() const { return getCollector() != nullptr; }
  void bumpRx();
  void bumpTx();

  // ---- properties and status ----
  // Applies one change (nullopt removes; an object is merged into an object) and tells the listeners.
  // What the properties grow by counts against writer's address (PropertyLedger) when there is one.
  void firePropertyChange(const std::string& key, const std::optional<Json>& oldValue,
                          const std::optional<Json>& newValue, const std::optional<std::string>& writer = std::nullopt);
  // Why the change was refused (PropertyLimits), or nothing when it was made.
  std::optional<std::string> setProperty(const std::string& key, const std::optional<Json>& value,
                                         const std::optional<std::string>& writer = std::nullopt);
  void removeProperty(const ZephlinkSessionPtr& requester, const std::string& key);
  void mergeProperties(const std::optional<Json>& object);
  PropertiesSnapshot getProperties() const { return properties_.snapshot(); }
  std::optional<Json> getProperty(const std::string& key) const { return properties_.get(key); }
  void addPropertyChangeListener(brelvox::PropertyChangeListenerPtr listener);
  void addPropertyChangeListener(const std::string& key, brelvox::PropertyChangeListenerPtr listener);
  void removePropertyChangeListener(const brelvox::PropertyChangeListenerPtr& listener);
  void removePropertyChangeListener(const std::string& key, const brelvox::PropertyChangeListenerPtr& listener);
  Json toJSONObject() const;
  static Json channelBreakdown();
  Json membersAsJSONArray() const;
  Json membersAsJSONObject() const;
  std::string getBLOBContext() const { return "channel." + name_; }
  std::optional<std::string> getBlobFolder() const;
  Json getBlobs() const;
  const std::string& getName() const { return name_; }
  std::string toString() const { return name_; }
  int32_t getMessagesTxPerSecond() const { return msgTxPerSecond_; }
  int32_t getMessagesRxPerSecond() const { return msgRxPerSecond_; }
  int32_t getPingAverage() const { return pingAvg_; }
  bool equals(const ZephlinkChannel* other) const { return other && other->name_ == name_; }
  bool equals(const std::string& name) const { return name == name_; }

 private:
  struct Member {
    std::string id;
    ZephlinkSessionPtr session;
  };
  using MemberList = std::vector<Member>;
  using MemberEntry = std::list<Member>::iterator;

  friend class ChannelRegistry;

  // Every member in the order they joined, copied for a fan-out that must see them all.
  std::shared_ptr<const MemberList> members() const;
  // The root list without left and with joined (either may be none).
  void publishRootsLocked(const ZephlinkSessionPtr& left, const Member* joined);
  void tickStatistics();
  bool saveIfDirty();
  bool saveProperties();
  void writeLog(const ZephlinkMessage& message);
  void notifyChannelListeners(const ZephlinkSessionPtr& session, bool joined);
  void deliver(const ZephlinkSessionPtr& member, ZephlinkMessage message, const ZephlinkSession* cameFrom);
  // Whether member is to get a message that came in through cameFrom; counts it when so.
  bool mayDeliver(const ZephlinkSessionPtr& member, const ZephlinkSession* cameFrom);
  void applyMidiProgramChange(const ZephlinkMessage& message);
  void applySetChannelProperty(const ZephlinkSessionPtr& sender, ZephlinkMessage& message);
  void broadcastDebugDigest(const ZephlinkMessage& message) const;

  brelvox::PropertyChangeSupport propertyChangeSupport_;
  const std::string name_;
  ChannelLog log_;
  SharedJsonObject properties_;
  std::mutex chargesMutex_;  // one counted change at a time
  PropertyLedger::Charges charges_;

  std::recursive_mutex membershipLock_;  // addMember and removeMember
  // Guards the members and the collector; held only for lookups and changes, never for a fan-out.
  // A join or a leave costs the same however many members there are; the root members, whom a
  // plain broadcast reaches, are few and kept apart as a list that is swapped whole.
  mutable std::mutex membersMutex_;
  std::list<Member> memberOrder_;
  std::unordered_map<std::string, MemberEntry> membersById_;
  std::unordered_map<const ZephlinkSession*, MemberEntry> membersBySession_;
  std::shared_ptr<const MemberList> roots_;
  ZephlinkSessionPtr collector_;

  ListenerList<ZephlinkChannelListener> channelListeners_;
  ListenerList<ZephlinkMessageListener> messageListeners_;
  std::atomic<int32_t> txCount_{0};
  std::atomic<int64_t> lastAccess_{0};
  std::atomic<int64_t> createdAt_{0};
  std::atomic<bool> everJoined_{false};
  std::atomic<int32_t> rxCount_{0};
  std::atomic<int32_t> pingAvg_{0};
  std::atomic<int32_t> msgTxPerSecond_{0};
  std::atomic<int32_t> msgRxPerSecond_{0};
  std::atomic<bool> propertiesDirty_{false};
};

}  // namespace zephlink
