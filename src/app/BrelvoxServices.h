#pragma once
// The services through which remotes reach the hub and hear from it: the web server, the relay link,
// the Ombrix link, multicast DNS and the game controllers.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/BrelvoxOptions.h"
#include "app/CommandHub.h"
#include "app/PollLoop.h"
#include "platform/threads/Shared.h"

namespace brelvox {

class GamepadController;
class GamepadEnvironment;
class MdnsResponder;
class MdnsServiceListener;
struct MdnsServiceEvent;
class WebServer;
class ZephlinkInterface;

class BrelvoxServices : public StateAudience {
 public:
  BrelvoxServices(CommandHub& hub, const BrelvoxOptions& options);
  ~BrelvoxServices() override;
  BrelvoxServices(const BrelvoxServices&) = delete;
  BrelvoxServices& operator=(const BrelvoxServices&) = delete;

  // Ombrix slider values 0..127 as volume percentages.
  static const std::array<int, 128>& volumeMap();

  // Starts what the settings switch on: the web server, the relay link, the Ombrix protocol.
  void start();
  // Ends every service; the servers' and controllers' threads, which call the hub, end first.
  void shutdown();

  void setWebServerState(bool on);
  void setZephlinkState(bool on);
  void setOmbrixProtocol(bool on);
  // Makes a new Ombrix link to url and makes it the current one.
  void linkOmbrixDevice(const std::string& url, const std::string& name);
  // The Ombrix device's events: "whiteButton", "blackButton", "slider1".
  void propertyChange(const PropertyChangeEvent& event);

  // Finds the attached game controllers: new ones get a controller and a check item, vanished ones lose theirs.
  void refreshGamepads();
  std::vector<std::string> gamepadNames() const;
  // Ends every controller's polling thread.
  void releaseGamepads();

  // Multicast DNS: announcing, and what the responders find (called on their threads).
  void startMdnsThread();
  void initMDNS();
  void serviceAdded(const MdnsServiceEvent& event);
  void serviceResolved(const MdnsServiceEvent& event);
  void serviceRemoved(const MdnsServiceEvent& event);
  void shutDownMDNS();

  // StateAudience
  void publishState(const PlayerState& message) override;
  int webSocketCount() const override;
  int relayConnectionCount() const override;
  std::vector<std::string> enabledControllerNames() const override;
  std::optional<int64_t> artworkStamp(const Artwork& current) override;
  // Tells every remote of a control flag ("transportControl", "volumeControl").
  void sendControlFlag(const char* key, bool value);

  std::string webInterfaceURL() const;
  // The relay remote's page for this instance; empty while the relay link is off.
  std::string vantrelURL() const;
  std::string ombrixDeviceId() const { return ombrixDeviceId_; }
  WebServer* webServer() const { return webServer_.get(); }
  std::shared_ptr<OmbrixConnection> ombrixConnection() const { return ombrixConnection_.get(); }
  std::shared_ptr<ZephlinkInterface> zephlinkInterface() const { return zephlinkInterface_.get(); }

 private:
  void publishControlFlag(const Json& message);

  CommandHub& hub_;
  Settings& settings_;
  BrelvoxOptions options_;
  const std::string ombrixDeviceId_;
  std::unique_ptr<WebServer> webServer_;
  Shared<std::shared_ptr<OmbrixConnection>> ombrixConnection_;
  Shared<std::shared_ptr<ZephlinkInterface>> zephlinkInterface_;
  PropertyChangeListenerPtr ombrixListener_;
  std::atomic<int64_t> lastNextClickMillis_{0};
  std::shared_ptr<GamepadEnvironment> controllerEnvironment_;
  mutable std::mutex gamepadsMutex_;
  std::map<std::string, std::unique_ptr<GamepadController>> gamepads_;
  // The listener outlives the responders that call it.
  std::unique_ptr<MdnsServiceListener> mdnsListener_;
  std::mutex mdnsMutex_;
  std::optional<std::vector<std::unique_ptr<MdnsResponder>>> mdnsResponders_;
  bool mdnsShutDown_ = false;
  std::thread mdnsThread_;
  bool shutDown_ = false;
};

}  // namespace brelvox
