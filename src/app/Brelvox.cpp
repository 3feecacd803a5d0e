#include "app/Brelvox.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>

#include "platform/json/JsonFile.h"
#include "platform/Log.h"
#include "platform/net/HostIdentity.h"
#include "platform/system/OperatingSystem.h"
#include "platform/threads/TaskRunner.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/client/ZephlinkClient.h"

namespace brelvox {

namespace {

// How long the end waits for a thread that may be in a player's exchange after that was cut short.
constexpr int kThreadGraceMs = 500;

std::string defaultSettingsPath() { return homeFolder() + "/.brelvox-settings.json"; }

std::string defaultPlayerFor(const std::string& os) {
  if (os.find("win") != std::string::npos || os.find("mac") != std::string::npos) return "itunes";
  if (os.find("linux") != std::string::npos) return "audacious";
  return "spotify";
}

}  // namespace

Brelvox::Brelvox(Settings& settings, BrelvoxOptions options)
    : QMainWindow(nullptr), settings_(settings), options_(std::move(options)) {
  if (options_.settingsPath.empty()) options_.settingsPath = defaultSettingsPath();
  setWindowTitle("Brelvox");
  hub_ = std::make_unique<CommandHub>(settings_, options_, getLocalHostname());
  hub_->setView(this);
  services_ = std::make_unique<BrelvoxServices>(*hub_, options_);
  pollLoop_ = std::make_unique<PollLoop>(*hub_, *services_, options_);
  buildMenus();
  buildLayout();
  setAttribute(Qt::WA_QuitOnClose, true);
  services_->start();

  const std::string os = osName();
  if (os.find("win") == std::string::npos && os.find("mac") == std::string::npos)
    itunesPlayerMenuItem_->setEnabled(false);
  const std::string defaultPlayer = defaultPlayerFor(os);
  hub_->selectPlayer(settings_.has("player") ? settings_.getString("player", defaultPlayer) : defaultPlayer);

  if (options_.startPollLoop) pollLoop_->start();
  if (options_.startMdns) services_->startMdnsThread();
  services_->refreshGamepads();
}

Brelvox::~Brelvox() {
  hub_->beginShutdown();
  pollLoop_.reset();
  services_->shutdown();
  if (!shutDown_) {
    zephlink::ZephlinkClient::runShutdownHooks();
    zephlink::ZephlinkChannel::shutdownHook();
  }
  // One-shot tasks (fades, the Ombrix link's loops) use the hub and the services until they end.
  TaskRunner::shared().waitIdle(options_.fadeSettleMs + 2000);
  services_.reset();
  hub_.reset();
}

void Brelvox::centerWindow() {
  resize(800, 450);
  setMaximumSize(1920, 450);
  setMinimumSize(800, 450);
  move(30, 30);
  debug("Centered Window");
  update();
  onPlaybackChange(hub_->isPlaying());
  keepOnTop(settings_.getBool("alwaysOnTop", true));
}

void Brelvox::debug(const std::string& line) const {
  if (!settings_.getBool("quiet", false)) log::err(line);
}

void Brelvox::closeEvent(QCloseEvent* event) {
  event->accept();
  shutdown();
}

void Brelvox::saveSettings() {
  if (options_.settingsFileBroken) {
    // The file could not be read at start; keep it rather than overwrite what the user may want back.
    const QString path = QString::fromStdString(options_.settingsPath);
    const QString backup = path + ".bak";
    QFile::remove(backup);
    QFile::copy(path, backup);
  }
  saveJSONObject(options_.settingsPath, settings_.snapshot());
}

void Brelvox::shutdown() {
  if (shutDown_.exchange(true)) return;
  // No command reaches a player from here on, and an exchange in progress is cut short, so that
  // nothing below waits on a player.
  hub_->beginShutdown();
  services_->shutdown();
  saveSettings();
  zephlink::ZephlinkClient::runShutdownHooks();
  zephlink::ZephlinkChannel::shutdownHook();
  bool ended = pollLoop_->stop(kThreadGraceMs);
  ended = hub_->finishShutdown(kThreadGraceMs) && ended;
  TaskRunner::shared().waitIdle(options_.fadeSettleMs + 2000);
  if (!ended) log::err("A player did not let go in time; ending without waiting for it");
  threadsEnded_ = ended;
  QApplication::exit(0);
}

}  // namespace brelvox
