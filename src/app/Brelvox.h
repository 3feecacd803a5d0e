#pragma once
// The application as one piece: the command hub, the poll loop and the services, shown by the one
// window, which is the hub's client. Widgets belong to the GUI thread; other threads post their
// changes to it, and the GUI thread hands every command for the player to the hub.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>

#include "app/BrelvoxOptions.h"
#include "app/BrelvoxServices.h"
#include "app/CommandHub.h"
#include "app/HubView.h"
#include "app/PollLoop.h"
#include "app/ui/TrackInfoView.h"
#include "platform/json/Settings.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSlider;

namespace brelvox {

class CopyOrGo;

class Brelvox : public QMainWindow, public HubView {
 public:
  explicit Brelvox(Settings& settings, BrelvoxOptions options = {});
  ~Brelvox() override;

  // Statics, as the rest of the program reaches them.
  static const std::array<int, 128>& volumeMap() { return BrelvoxServices::volumeMap(); }
  static PlayerPtr musicPlayerRemote() { return CommandHub::musicPlayerRemote(); }
  static void setMusicPlayerRemote(PlayerPtr player) { CommandHub::setMusicPlayerRemote(std::move(player)); }

  CommandHub& hub() { return *hub_; }
  BrelvoxServices& services() { return *services_; }
  PollLoop& pollLoop() { return *pollLoop_; }

  // Sizes and places the window once it is shown.
  void centerWindow();
  void debug(const std::string& line) const;
  // The one shutdown routine; runs once, whoever calls it first, then ends the event loop with 0.
  void shutdown();
  // Whether every thread that may wait on a player has ended; false after a shutdown that had to
  // leave one waiting (the process then ends without tearing down).
  bool threadsEnded() const { return threadsEnded_; }

  // The hub's operations, as the window and the tests reach them.
  void next() { hub_->next(); }
  void pause() { hub_->pause(); }
  void play() { hub_->play(); }
  void previous() { hub_->previous(); }
  void setVolume(int volume) { hub_->setVolume(volume); }
  void selectPlayer(const std::string& name) { hub_->selectPlayer(name); }
  PlayerState getPlayerState() { return hub_->getPlayerState(); }
  std::string hostname() const { return hub_->hostname(); }
  Settings& settings() { return settings_; }
  int volumeSliderValue() const { return hub_->volumeSliderValue(); }
  int preFadeSliderValue() const { return hub_->preFadeSliderValue(); }
  int fadeDirection() const { return hub_->fadeDirection(); }
  bool isFaded() const { return hub_->isFaded(); }
  bool isPlaying() const { return hub_->isPlaying(); }
  bool assertedPlaybackState() const { return hub_->assertedPlaybackState(); }
  void pollOnce() { pollLoop_->pollOnce(); }

  // The services' operations.
  void setWebServerState(bool on) { services_->setWebServerState(on); }
  void setZephlinkState(bool on) { services_->setZephlinkState(on); }
  void setOmbrixProtocol(bool on) { services_->setOmbrixProtocol(on); }
  void refreshGamepads() { services_->refreshGamepads(); }
  std::vector<std::string> gamepadNames() const { return services_->gamepadNames(); }
  void releaseGamepads() { services_->releaseGamepads(); }
  void initMDNS() { services_->initMDNS(); }
  void serviceAdded(const MdnsServiceEvent& event) { services_->serviceAdded(event); }
  void serviceResolved(const MdnsServiceEvent& event) { services_->serviceResolved(event); }
  void serviceRemoved(const MdnsServiceEvent& event) { services_->serviceRemoved(event); }
  void shutDownMDNS() { services_->shutDownMDNS(); }
  void propertyChange(const PropertyChangeEvent& event) { services_->propertyChange(event); }
  void linkOmbrixDevice(const std::string& url, const std::string& name) { services_->linkOmbrixDevice(url, name); }
  std::shared_ptr<OmbrixConnection> ombrixConnection() const { return services_->ombrixConnection(); }
  std::shared_ptr<ZephlinkInterface> zephlinkInterface() const { return services_->zephlinkInterface(); }
  std::string ombrixDeviceId() const { return services_->ombrixDeviceId(); }
  WebServer* webServer() const { return services_->webServer(); }

  // The window's dispatcher: acts on an action command. checked is the item's state after its flip.
  void actionPerformed(const std::string& command, bool checked = false);

  // The player-menu entries of other instances; the GUI thread only.
  QAction* getRemoteBrelvoxEntry(const std::string& address) const;
  QAction* createRemoteBrelvoxEntry(const std::string& name, const std::string& address);
  void destroyRemoteBrelvoxEntry(const std::string& address);
  const std::vector<QAction*>& remoteBrelvoxMenuItems() const { return remoteBrelvoxMenuItems_; }

  // HubView: what the hub, the poll loop and the services show, from any thread.
  void showVolume(int value) override;
  void showFadeLevel(int value) override;
  void showPlayback(bool playing) override;
  void showArtwork(const Artwork& art) override;
  void showPass(const PassView& pass) override;
  void showShuttingDown() override;
  void showSelectedPlayer(const std::string& name) override;
  void showCommandEnabled(const std::string& command, bool enabled) override;
  void addGamepadItem(QAction* item) override;
  void removeGamepadItem(QAction* item) override;
  void showRemoteInstance(const std::string& name, const std::string& address) override;
  void hideRemoteInstance(const std::string& address) override;
  void browseTo(const std::string& url) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildMenus();
  void buildLayout();
  QAction* addItem(QMenu* menu, const QString& label, const std::string& command, bool checkable = false,
                   bool checked = false);
  void onPlaybackChange(bool playing);
  void resetAlbumArt();
  void keepOnTop(bool on);
  void setFadeControlsVisible(bool on);
  // Runs a widget change on the GUI thread: at once when called there, else queued.
  void onGuiThread(std::function<void()> change);
  void searchLibraryDialog();
  void saveSettings();

  Settings& settings_;
  BrelvoxOptions options_;
  std::atomic<bool> shutDown_{false};
  std::atomic<bool> threadsEnded_{true};
  std::unique_ptr<CommandHub> hub_;
  std::unique_ptr<BrelvoxServices> services_;
  std::unique_ptr<PollLoop> pollLoop_;

  // Widgets (GUI thread only)
  std::map<std::string, QPointer<CopyOrGo>> openOffers_;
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
