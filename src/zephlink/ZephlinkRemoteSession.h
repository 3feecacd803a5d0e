#pragma once
// A channel member reached through another session's connection, its parent (for the relay client,
// the other members of the relay channel). Also the registry of all remote sessions by connection id.
//
// handleRoutedMessage holds one class-wide lock through everything the message leads to, so routed
// messages are handled one at a time; the registry's other operations take only a short lock of the map.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zephlink/ZephlinkSessionBase.h"

namespace zephlink {

class ZephlinkRemoteSession : public ZephlinkSessionBase {
 public:
  // Remote sessions held behind one parent connection at once; further announcements are ignored.
  static constexpr size_t kMaxPerParent = 256;
  // Longer ids are not announced members, and a longer address is taken as none: every remote session
  // holds its id several times over (registry, channels), so only the caps keep 256 of them small.
  static constexpr size_t kMaxIdBytes = 256;
  static constexpr size_t kMaxAddressBytes = 256;

  ZephlinkRemoteSession(ZephlinkSessionPtr parent, std::string connectionId);

  static void init();
  static bool isInitialized();
  // Attributes a message that arrived over parent's connection to the remote session of its "srcId",
  // creating it on a "ConnectionStatus" that announces it; none for an id never announced.
  static std::shared_ptr<ZephlinkRemoteSession> handleRoutedMessage(const ZephlinkSessionPtr& parent,
                                                                    const ZephlinkMessage& message);
  static std::shared_ptr<ZephlinkRemoteSession> findRemoteSession(const std::string& connectionId);
  static std::vector<std::shared_ptr<ZephlinkRemoteSession>> children(const ZephlinkSession* parent);
  static size_t childCount(const ZephlinkSession* parent);
  static bool isChild(const ZephlinkSession* parent, const std::optional<std::string>& connectionId);

  void handleMessage(const ZephlinkMessage& message);
  // Forgets this session when no channel has it as member any more.
  void maybeDestroy();
  int64_t getIdle() const;
  const ZephlinkSessionPtr& getParent() const { return parent_; }
  bool hasParent(const ZephlinkSession* session) const { return parent_.get() == session; }

  bool containsConnectionId(const std::optional<std::string>& id) const override;
  std::optional<std::string> getConnectionId() const override { return connectionId_; }
  std::shared_ptr<ZephlinkChannel> getDefaultChannel() const override;
  PropertiesSnapshot getProperties() override;
  std::optional<std::string> getRemoteIP() const override;
  bool isConnected() const override;
  bool isRootConnection() const override { return false; }
  void send(ZephlinkMessage message) override;
  Json toJSONObject() override;

 private:
  const std::string connectionId_;
  const ZephlinkSessionPtr parent_;
  mutable std::mutex mutex_;  // remoteIP_ and defaultChannel_
  std::optional<std::string> remoteIP_;
  std::shared_ptr<ZephlinkChannel> defaultChannel_;
  std::atomic<int64_t> rx_{0};
  std::atomic<int64_t> tx_{0};
  std::atomic<int64_t> lastActivity_;
};

// The direct connection of this process through which session is reached (itself when it is one).
const ZephlinkSession* rootConnectionOf(const ZephlinkSession* session);

}  // namespace zephlink
