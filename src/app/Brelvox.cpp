#include "app/Brelvox.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>

#include "api/GamepadController.h"
#include "api/spotify/SpotifyRemote.h"
#include "app/web/WebServer.h"
#include "app/links/ZephlinkInterface.h"
#include "platform/gamepad/GamepadInput.h"
#include "platform/net/HostIdentity.h"
#include "platform/json/JsonFile.h"
#include "platform/mdns/Mdns.h"
#include "platform/Log.h"
#include "platform/system/OperatingSystem.h"

namespace brelvox {

Brelvox* Brelvox::instance = nullptr;

namespace {

Shared<PlayerPtr>& currentPlayerSlot() {
  static Shared<PlayerPtr> slot;
  return slot;
}

std::string defaultSettingsPath() { return homeFolder() + "/.brelvox-settings.json"; }

}  // namespace

const std::array<int, 128>& Brelvox::volumeMap() {
  static const std::array<int, 128> map = [] {
    std::array<int, 128> m{};
    for (int i = 0; i < 128; ++i) m[i] = i * 100 / 127;
    return m;
  }();
  return map;
}

PlayerPtr Brelvox::musicPlayerRemote() { return currentPlayerSlot().get(); }

void Brelvox::setMusicPlayerRemote(PlayerPtr player) { currentPlayerSlot().set(std::move(player)); }

Brelvox::Brelvox(Settings& settings, BrelvoxOptions options)
    : QMainWindow(nullptr), settings_(settings), options_(std::move(options)) {
  if (options_.settingsPath.empty()) options_.settingsPath = defaultSettingsPath();
  setWindowTitle("Brelvox");
  try {
    controllerEnvironment_ = GamepadEnvironment::defaultEnvironment();
  } catch (const std::exception& e) {
    log::failure("game controllers", e);
  }
  instance = this;
  hostname_ = getLocalHostname();
  ombrixDeviceId_ = ombrixDeviceIdFor(hostname_);
  ombrixListener_ = makePropertyChangeListener([this](const PropertyChangeEvent& e) { propertyChange(e); });
  if (!options_.localIP) options_.localIP = [] { return getLocalIP(); };
  buildMenus();
  keepRunning_ = true;
  buildLayout();
  setAttribute(Qt::WA_QuitOnClose, true);

  webServer_ = std::make_unique<WebServer>(*this, options_.webServerPort);
  webServer_->setAccessCodeLookup(&SpotifyRemote::accessCodeTargetFor);
  setWebServerState(settings_.getBool("webServer", true));
  setZephlinkState(settings_.getBool("zephlink", false));

  const std::string os = osName();
  std::string defaultPlayer = "spotify";
  if (os.find("win") != std::string::npos || os.find("mac") != std::string::npos)
    defaultPlayer = "itunes";
  else if (os.find("linux") != std::string::npos)
    defaultPlayer = "audacious";
  if (os.find("win") == std::string::npos && os.find("mac") == std::string::npos)
    itunesPlayerMenuItem_->setEnabled(false);
  selectPlayer(settings_.has("player") ? settings_.getString("player", defaultPlayer) : defaultPlayer);

  if (options_.startPollLoop) brelvoxThread_ = std::thread([this] { run(); });
  if (options_.startMdns) startMdnsThread();
  refreshGamepads();
}

Brelvox::~Brelvox() {
  keepRunning_ = false;
  stopPolling_.stop();
  if (brelvoxThread_.joinable()) brelvoxThread_.join();
  // The server's and the controllers' threads call into the hub, so they end before anything else.
  webServer_.reset();
  releaseGamepads();
  ombrixConnection_.set(nullptr);
  if (auto link = zephlinkInterface_.exchange(nullptr)) link->shutdown();
  shutDownMDNS();
  if (!shutDown_) {
    zephlink::ZephlinkClient::runShutdownHooks();
    zephlink::ZephlinkChannel::shutdownHook();
  }
  TaskRunner::shared().waitIdle(options_.fadeSettleMs + 2000);
  if (instance == this) instance = nullptr;
}

void Brelvox::centerWindow() {
  resize(800, 450);
  setMaximumSize(1920, 450);
  setMinimumSize(800, 450);
  move(30, 30);
  debug("Centered Window");
  update();
  onPlaybackChange(isPlaying_);
  keepOnTop(settings_.getBool("alwaysOnTop", true));
}

void Brelvox::debug(const std::string& line) const {
  if (!settings_.getBool("quiet", false)) log::err(line);
}

void Brelvox::closeEvent(QCloseEvent* event) {
  event->accept();
  shutdown();
}

void Brelvox::shutdown() {
  if (shutDown_.exchange(true)) return;
  if (auto link = zephlinkInterface_.exchange(nullptr)) link->shutdown();
  keepRunning_ = false;
  stopPolling_.stop();
  releaseGamepads();
  if (options_.settingsFileBroken) {
    // The file could not be read at start; keep it rather than overwrite what the user may want back.
    const QString path = QString::fromStdString(options_.settingsPath);
    const QString backup = path + ".bak";
    QFile::remove(backup);
    QFile::copy(path, backup);
  }
  saveJSONObject(options_.settingsPath, settings_.snapshot());
  ombrixConnection_.set(nullptr);
  shutDownMDNS();
  zephlink::ZephlinkClient::runShutdownHooks();
  zephlink::ZephlinkChannel::shutdownHook();
  if (brelvoxThread_.joinable()) brelvoxThread_.join();
  TaskRunner::shared().waitIdle(options_.fadeSettleMs + 2000);
  QApplication::exit(0);
}

PlayerPtr Brelvox::requirePlayer() const {
  PlayerPtr player = musicPlayerRemote();
  if (!player) throw std::runtime_error("no player selected");
  return player;
}

}  // namespace brelvox
