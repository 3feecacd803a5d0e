#pragma once
// Sessions and listeners that record what reaches them, for routing tests without sockets.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/ZephlinkSessionBase.h"

namespace zephlink::test {

// Collects items from many threads; waits on a condition with a deadline.
template <class T>
class Recorder {
 public:
  void add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool waitForCount(size_t count, int timeoutMs = 5000) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return items_.size() >= count; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

// A direct connection (root) or, with root false, a session that is no root connection.
class TestSession : public ZephlinkSessionBase {
 public:
  explicit TestSession(std::string id, bool root = true) : id_(std::move(id)), root_(root) {}

  static std::shared_ptr<TestSession> make(const std::string& id, bool root = true) {
    return std::make_shared<TestSession>(id, root);
  }

  bool containsConnectionId(const std::optional<std::string>& id) const override {
    return id && (*id == id_ || ZephlinkRemoteSession::isChild(this, id));
  }
  std::optional<std::string> getConnectionId() const override { return id_; }
  std::shared_ptr<ZephlinkChannel> getDefaultChannel() const override { return defaultChannel; }
  PropertiesSnapshot getProperties() override { return properties_.snapshot(); }
  std::optional<std::string> getRemoteIP() const override { return remoteIP; }
  bool isConnected() const override { return true; }
  bool isRootConnection() const override { return root_; }
  void send(ZephlinkMessage message) override {
    if (onSend) onSend(message);
    received.add(std::move(message));
  }
  void sendPrepared(const ZephlinkMessage& message, const std::shared_ptr<const std::string>& text) override {
    prepared.add(text);
    send(message);
  }
  Json toJSONObject() override { return Json{{"connectionId", id_}}; }

  void setProperties(Json properties) { properties_.replace(std::move(properties)); }

  // Messages received of one type ("" for messages without a type).
  std::vector<ZephlinkMessage> ofType(const std::string& type) const {
    std::vector<ZephlinkMessage> out;
    for (auto& m : received.items())
      if (m.getType().value_or("") == type) out.push_back(m);
    return out;
  }

  Recorder<ZephlinkMessage> received;
  // The texts of broadcasts, as made for all their recipients.
  Recorder<std::shared_ptr<const std::string>> prepared;
  std::function<void(const ZephlinkMessage&)> onSend;
  std::shared_ptr<ZephlinkChannel> defaultChannel;
  std::string remoteIP = "127.0.0.2";

 private:
  std::string id_;
  bool root_;
};

class RecordingMessageListener : public ZephlinkMessageListener {
 public:
  void onMessage(const std::shared_ptr<ZephlinkSession>& session, const ZephlinkMessage& message) override {
    sessions.add(session);
    messages.add(message);
  }
  Recorder<std::shared_ptr<ZephlinkSession>> sessions;
  Recorder<ZephlinkMessage> messages;
};

class RecordingChannelListener : public ZephlinkChannelListener {
 public:
  void onJoin(const std::shared_ptr<ZephlinkChannel>&, const std::shared_ptr<ZephlinkSession>& s) override { joined.add(s); }
  void onLeave(const std::shared_ptr<ZephlinkChannel>&, const std::shared_ptr<ZephlinkSession>& s) override { left.add(s); }
  Recorder<std::shared_ptr<ZephlinkSession>> joined;
  Recorder<std::shared_ptr<ZephlinkSession>> left;
};

// A message of the channel, from srcId when given.
inline ZephlinkMessage messageOn(const std::string& channel, const std::optional<std::string>& srcId = std::nullopt) {
  ZephlinkMessage m;
  m.setChannel(channel);
  m.setSourceId(srcId);
  return m;
}

// The whole content of a file, byte for byte.
inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A folder of its own under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / ("zephlink-test-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zephlink::test

namespace zephlink::test {

// Announces a far member behind parent on channel, as the relay does; returns its remote session.
inline std::shared_ptr<ZephlinkRemoteSession> announce(const ZephlinkSessionPtr& parent, const std::string& id,
                                                       const std::string& channel, Json properties = Json::object(),
                                                       bool connected = true) {
  ZephlinkMessage status = messageOn(channel, id);
  status.setType(std::string("ConnectionStatus"));
  status.setMetaField("connected", connected);
  status.setMetaField("properties", properties);
  return ZephlinkRemoteSession::handleRoutedMessage(parent, status);
}

// A value of levels nested arrays around a number.
inline Json nestedArrays(int levels) {
  Json value = 0;
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// A channel of its own for each test, with a known host name and a tracker that stays out of the way.
inline ZephlinkChannelPtr freshChannel(const std::string& name) {
  ZephlinkChannel::setTrackerPeriod(3600 * 1000);
  ZephlinkChannel::setHostname(std::string("testhost"));
  return ZephlinkChannel::getChannel(name);
}

}  // namespace zephlink::test
