#pragma once
// The link to an Ombrix controller (two buttons and a slider serving a websocket on port 81). Device
// frames become named property changes for the application: "whiteButton" and "blackButton" with 1
// for a press, "slider1" with 0..127. A keep-alive loop renews the connection every 10 s while the link
// is wanted; it ends by itself once the link is replaced or the application stops.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PropertyChangeSupport.h"
#include "platform/threads/TaskRunner.h"
#include "platform/net/WebSocketClient.h"

namespace brelvox {

class Settings;

struct OmbrixTimings {
  int startDelayMs = 1000;
  int keepAlivePassMs = 50;
  int reconnectAfterMs = 10000;
  int64_t idleTimeoutMs = 120000;
};

class OmbrixConnection : public std::enable_shared_from_this<OmbrixConnection> {
 public:
  // stillWanted tells the keep-alive loop whether this link is still the application's current one
  // and the application still runs.
  using StillWanted = std::function<bool(const OmbrixConnection*)>;

  // Makes the link and starts its start-up thread; create it only through std::make_shared, then call start().
  OmbrixConnection(std::string deviceId, std::string deviceUrl, std::string deviceName,
                   PropertyChangeListenerPtr listener, Settings& settings, StillWanted stillWanted,
                   OmbrixTimings timings = {});
  ~OmbrixConnection();

  // The start-up thread: after 1 s, the client and the keep-alive loop, then a first connect.
  void start();
  // One connection attempt in the background; never throws. Skipped while a connection is open or
  // being opened, so the device's events never arrive twice.
  void connect();
  void launchConnectionThread();

  const std::string& deviceId() const { return deviceId_; }
  const std::string& deviceUrl() const { return deviceUrl_; }
  const std::string& deviceName() const { return deviceName_; }
  bool connected() const;

  // Turns one device frame (a JSON object with any of the three event names) into property changes.
  static void deliverFrame(const std::string& text, PropertyChangeSupport& changes);

 private:
  void run();
  bool protocolEnabled() const;

  const std::string deviceId_;
  const std::string deviceUrl_;
  const std::string deviceName_;
  Settings& settings_;
  StillWanted stillWanted_;
  OmbrixTimings timings_;
  PropertyChangeSupport changeSupport_;

  mutable std::mutex clientMutex_;
  std::shared_ptr<WebSocketClient> webSocketClient_;
  WebSocketConnectionPtr connection_;
  std::atomic<bool> connecting_{false};
  std::atomic<bool> keepAliveRunning_{false};
  std::atomic<bool> keepAliveStarted_{false};
  std::atomic<int64_t> lastConnectAttempt_{0};
  StopSignal stop_;
};

}  // namespace brelvox
