#pragma once
// The application: the one window, the poll loop, the command hub and the dispatcher of the window's
// action commands. Widgets belong to the GUI thread; other threads post their changes to it.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QMainWindow>

#include "app/Application.h"
#include "app/BrelvoxOptions.h"
#include "app/ui/TrackInfoView.h"
#include "platform/json/Settings.h"
#include "platform/threads/Shared.h"
#include "platform/threads/TaskRunner.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSlider;

namespace brelvox {

class GamepadController;
class GamepadEnvironment;
class MdnsResponder;
class MdnsServiceListener;
struct MdnsServiceEvent;
class WebServer;
class ZephlinkInterface;

class Brelvox : public QMainWindow, public Application {
 public:
  explicit Brelvox(Settings& settings, BrelvoxOptions options = {});
  ~Brelvox() override;

  // Statics, as the rest of the program reaches them.
  static Brelvox* instance;
  static const std::array<int, 128>& volumeMap();
  static PlayerPtr musicPlayerRemote();
  static void setMusicPlayerRemote(PlayerPtr player);

  // Sizes and places the window once it is shown.
  void centerWindow();
  void debug(const std::string& line) const;
  // The one shutdown routine; runs once, whoever calls it first, then ends the event loop with 0.
  void shutdown();

  // Application (the command hub).
  void configure(QWidget* parent) override;
  void enqueue(const TrackPtr& track) override;
  Artwork getArtwork() override;
  PlayerState getPlayerState() override;
  void next() override;
  void pause() override;
  void play() override;
  void previous() override;
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override;
  void setShuffle(bool on) override;
  void setVolume(int volume) override;
  void selectPlayer(const std::string& name) override;
  std::string hostname() const override { return hostname_; }

  // PlayerHost
  Settings& settings() override { return settings_; }
  PlayerPtr currentPlayer() const override { return musicPlayerRemote(); }
  bool isRunning() const override { return keepRunning_; }
  void browseTo(const std::string& url) override;

  // The window's dispatcher: acts on an action command. checked is the item's state after its flip.
  void actionPerformed(const std::string& command, bool checked = false);
  void setWebServerState(bool on);
  void setZephlinkState(bool on);
  void setOmbrixProtocol(bool on);
  // Finds the attached game controllers: new ones get a controller and a check item, vanished ones lose theirs.
  void refreshGamepads();
  std::vector<std::string> gamepadNames() const;
  // Ends every controller's polling thread; the shutdown routine and the destructor call it.
  void releaseGamepads();

  // Multicast DNS: announcing, and what the responders find (called on their threads).
  void initMDNS();
  void serviceAdded(const MdnsServiceEvent& event);
  void serviceResolved(const MdnsServiceEvent& event);
  void serviceRemoved(const MdnsServiceEvent& event);
  void shutDownMDNS();
  // The player-menu entries of other instances; the GUI thread only.
  QAction* getRemoteBrelvoxEntry(const std::string& address) const;
  QAction* createRemoteBrelvoxEntry(const std::string& name, const std::string& address);
  void destroyRemoteBrelvoxEntry(const std::string& address);
  const std::vector<QAction*>& remoteBrelvoxMenuItems() const { return remoteBrelvoxMenuItems_; }
  // The Ombrix device's events: "whiteButton", "blackButton", "slider1".
  void propertyChange(const PropertyChangeEvent& event);
  // Makes a new Ombrix link to url and makes it the current one.
  void linkOmbrixDevice(const std::string& url, const std::string& name);
  std::shared_ptr<OmbrixConnection> ombrixConnection() const { return ombrixConnection_.get(); }
  std::shared_ptr<ZephlinkInterface> zephlinkInterface() const { return zephlinkInterface_.get(); }

  // One pass of the poll loop (the loop runs it once a second on its own thread).
  void pollOnce();
  static std::string getDurationBreakdown(int64_t seconds);
  static std::string remoteStatusText(int webSockets, int relayConnections, const std::vector<std::string>& controllers);

  // Read-outs for the window's state, safe from any thread.
  int volumeSliderValue() const { return volumeSliderValue_; }
  int preFadeSliderValue() const { return preFadeSliderValue_; }
  int fadeDirection() const { return fadeDirection_; }
  bool isFaded() const { return isFaded_; }
  bool isPlaying() const { return isPlaying_; }
  bool assertedPlaybackState() const { return assertedPlaybackState_; }
  int64_t volumeReadLockoutUntil() const { return volumeReadLockoutUntil_; }
  std::string ombrixDeviceId() const { return ombrixDeviceId_; }
  WebServer* webServer() const { return webServer_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Window
  void buildMenus();
  void buildLayout();
  QAction* addItem(QMenu* menu, const QString& label, const std::string& command, bool checkable = false,
                   bool checked = false);
  void onPlaybackChange(bool playing);
  void resetAlbumArt();
  void keepOnTop(bool on);
  void setFadeControlsVisible(bool on);
  void sendControlFlag(const char* key, bool value);
  void publishControlFlag(const Json& message);
  // Runs a widget change on the GUI thread: at once when called there, else queued.
  void onGuiThread(std::function<void()> change);
  std::string webInterfaceURL() const;
  void openVantrel();
  void searchLibraryDialog();

  // Hub
  void fadeOut();
  void fadeIn();
  void fadeStep(int volume);
  void setVolumeSliderFromWorker(int value, bool notify);
  void stateChanged(int value);
  void renewVolumeHold();
  int64_t now() const { return options_.clock(); }

  // Poll loop
  void run();
  void applyPlayState(bool playing, bool assertThisPass);
  void applyVolume(int64_t volume, bool assertThisPass);
  void showPass(const std::string& trackText, int64_t duration, int64_t position, bool shuffle, bool repeat,
                const std::string& status);
  std::vector<std::string> enabledControllerNames() const;
  // Hands the state message to every remote: websocket clients and the relay channel.
  void publishState(const PlayerState& message);
  int webSocketCount() const;
  int relayConnectionCount() const;

  PlayerPtr requirePlayer() const;
  void startMdnsThread();

  Settings& settings_;
  BrelvoxOptions options_;
  std::string hostname_;
  std::string ombrixDeviceId_;

  std::atomic<bool> keepRunning_{false};
  std::atomic<bool> shutDown_{false};
  // Raised when a service whose threads may wait in browseTo is switched off, to release them.
  std::atomic<int> browseRelease_{0};
  StopSignal stopPolling_;
  std::thread brelvoxThread_;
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

  // Poll loop state
  Shared<PlayerState> playerState_;
  Artwork currentArtwork_;
  std::atomic<bool> isPlaying_{false};
  std::atomic<bool> assertedPlaybackState_{false};

  // Hub state
  std::atomic<int> fadeDirection_{0};
  std::atomic<bool> isFaded_{false};
  std::atomic<int64_t> volumeReadLockoutUntil_{0};
  std::atomic<int> volumeSliderValue_{0};
  std::atomic<int> preFadeSliderValue_{0};

  // Widgets (GUI thread only)
  QMenu* playerMenu_ = nullptr;
  QMenu* gamepadMenu_ = nullptr;
  QActionGroup* playerButtonGroup_ = nullptr;
  QAction* openWebMenuItem_ = nullptr;
  QAction* openVantrelMenuItem_ = nullptr;
  QAction* zephlinkMenuItem_ = nullptr;
  QAction* webServerMenuItem_ = nullptr;
  QAction* ombrixProtocolMenuItem_ = nullptr;
  QAction* itunesPlayerMenuItem_ = nullptr;
  QAction* spotifyPlayerMenuItem_ = nullptr;
  QAction* audaciousPlayerMenuItem_ = nullptr;
  QAction* mpdPlayerMenuItem_ = nullptr;
  QAction* remoteBrelvoxPlayerMenuItem_ = nullptr;
  std::vector<QAction*> remoteBrelvoxMenuItems_;
  QPushButton* previousButton_ = nullptr;
  QPushButton* playButton_ = nullptr;
  QPushButton* repeatButton_ = nullptr;
  QPushButton* shuffleButton_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  TrackInfoView* trackLabel_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* preFadeLabel_ = nullptr;
  QSlider* preFadeVolumeSlider_ = nullptr;
  QSlider* volumeSlider_ = nullptr;
  QLabel* albumArtwork_ = nullptr;
  QProgressBar* songProgress_ = nullptr;

 public:
  // Test access to widgets; the GUI thread only.
  QSlider* volumeSliderWidget() const { return volumeSlider_; }
  QSlider* preFadeSliderWidget() const { return preFadeVolumeSlider_; }
  QLabel* statusLabelWidget() const { return statusLabel_; }
  TrackInfoView* trackLabelWidget() const { return trackLabel_; }
  QLabel* albumArtworkWidget() const { return albumArtwork_; }
  QPushButton* playButtonWidget() const { return playButton_; }
  QPushButton* pauseButtonWidget() const { return pauseButton_; }
  QProgressBar* songProgressWidget() const { return songProgress_; }
  QMenu* playerMenuWidget() const { return playerMenu_; }
  QAction* findAction(const std::string& command) const;
};

}  // namespace brelvox
