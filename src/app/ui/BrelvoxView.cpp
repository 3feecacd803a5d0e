// What the window shows of the hub, the poll loop and the services. Every change arrives from any
// thread and is carried out on the GUI thread.
#include <algorithm>

#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTextEdit>
#include <QPointer>
#include <QThread>

#include "app/Brelvox.h"
#include "app/ui/CopyOrGo.h"
#include "app/ui/Icons.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {

void Brelvox::onGuiThread(std::function<void()> change) {
  if (QThread::currentThread() == thread())
    change();
  else
    postQueued(this, std::move(change));
}

void Brelvox::showVolume(int value) {
  onGuiThread([this, value] {
    // The hub has taken the value already; the slider only shows it.
    QSignalBlocker quiet(volumeSlider_);
    volumeSlider_->setValue(value);
  });
}

void Brelvox::showFadeLevel(int value) {
  onGuiThread([this, value] {
    QSignalBlocker quiet(preFadeVolumeSlider_);
    preFadeVolumeSlider_->setValue(value);
  });
}

void Brelvox::showPlayback(bool) {
  onGuiThread([this] { onPlaybackChange(hub_->isPlaying()); });
}

void Brelvox::showArtwork(const Artwork& art) {
  onGuiThread([this, art] {
    if (art)
      albumArtwork_->setPixmap(QPixmap::fromImage(*art));
    else
      resetAlbumArt();
  });
}

void Brelvox::showPass(const PassView& pass) {
  onGuiThread([this, pass] {
    trackLabel_->setPlainText(QString::fromStdString(pass.trackText));
    // A maximum of 0 would turn the bar into a busy indicator that animates forever.
    songProgress_->setMaximum(static_cast<int>(std::clamp<int64_t>(pass.duration, 1, INT32_MAX)));
    songProgress_->setValue(static_cast<int>(std::clamp<int64_t>(pass.position, 0, INT32_MAX)));
    shuffleButton_->setChecked(pass.shuffle);
    repeatButton_->setChecked(pass.repeat);
    if (pass.status.empty()) {
      statusLabel_->setText(" No Remote Connected!");
      statusLabel_->setStyleSheet("QLabel { background-color: black; color: rgb(255,255,0); }");
    } else {
      statusLabel_->setText(QString::fromStdString(pass.status));
      statusLabel_->setStyleSheet("QLabel { background-color: black; color: rgb(0,255,0); }");
    }
  });
}

void Brelvox::showShuttingDown() {
  postQueued(this, [this] { trackLabel_->setPlainText("Please Wait\nShutting Down"); });
}

void Brelvox::showSelectedPlayer(const std::string& name) {
  onGuiThread([this, name] {
    QAction* item = nullptr;
    if (name == "itunes")
      item = itunesPlayerMenuItem_;
    else if (name == "spotify")
      item = spotifyPlayerMenuItem_;
    else if (name == "mpd")
      item = mpdPlayerMenuItem_;
    else if (name == "audacious")
      item = audaciousPlayerMenuItem_;
    else if (name == "remote")
      item = remoteBrelvoxPlayerMenuItem_;
    else if (name.rfind("remote-", 0) == 0) {
      const std::string host = name.substr(7);
      item = getRemoteBrelvoxEntry(host);
      if (!item) item = createRemoteBrelvoxEntry(host, host);
    }
    if (item) item->setChecked(true);
  });
}

void Brelvox::showCommandEnabled(const std::string& command, bool enabled) {
  onGuiThread([this, command, enabled] {
    if (command == "openweb") openWebMenuItem_->setEnabled(enabled);
    if (command == "openvantrel") openVantrelMenuItem_->setEnabled(enabled);
  });
}

void Brelvox::addGamepadItem(QAction* item) {
  onGuiThread([this, item] { gamepadMenu_->addAction(item); });
}

void Brelvox::removeGamepadItem(QAction* item) {
  // At once, also off the GUI thread: the item goes with its controller right after this call.
  gamepadMenu_->removeAction(item);
}

void Brelvox::showRemoteInstance(const std::string& name, const std::string& address) {
  onGuiThread([this, name, address] { createRemoteBrelvoxEntry(name, address); });
}

void Brelvox::hideRemoteInstance(const std::string& address) {
  onGuiThread([this, address] { destroyRemoteBrelvoxEntry(address); });
}

// Shown without anyone waiting on it: a command that offers an address (an authorisation) goes on
// at once, and so do the commands after it.
void Brelvox::browseTo(const std::string& url) {
  postQueued(this, [this, url] {
    // One offer of an address at a time, however often it is asked for.
    QPointer<CopyOrGo>& open = openOffers_[url];
    if (open) {
      open->raise();
      return;
    }
    std::erase_if(openOffers_, [](const auto& entry) { return entry.second.isNull(); });
    auto* dialog = new CopyOrGo(this, url);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    openOffers_[url] = dialog;
    dialog->open();
  });
}

QAction* Brelvox::getRemoteBrelvoxEntry(const std::string& address) const {
  // Compared whole: by its end alone, "studio" would match the entry of "mystudio".
  const QString wanted = QString::fromStdString("player-remote-" + address);
  for (QAction* entry : remoteBrelvoxMenuItems_) {
    const QString command = entry->data().toString().isEmpty() ? entry->text() : entry->data().toString();
    if (command == wanted) return entry;
  }
  return nullptr;
}

QAction* Brelvox::createRemoteBrelvoxEntry(const std::string& name, const std::string& address) {
  const QString label = QString::fromStdString(name == address ? name : name + " (" + address + ")");
  if (QAction* existing = getRemoteBrelvoxEntry(address)) {
    existing->setText(label);
    return existing;
  }
  QAction* entry = addItem(playerMenu_, label, "player-remote-" + address, true, false);
  entry->setIcon(getIcon("/icon48.png"));
  playerButtonGroup_->addAction(entry);
  remoteBrelvoxMenuItems_.push_back(entry);
  return entry;
}

void Brelvox::destroyRemoteBrelvoxEntry(const std::string& address) {
  QAction* entry = getRemoteBrelvoxEntry(address);
  if (!entry) return;
  playerButtonGroup_->removeAction(entry);
  remoteBrelvoxMenuItems_.erase(std::find(remoteBrelvoxMenuItems_.begin(), remoteBrelvoxMenuItems_.end(), entry));
  playerMenu_->removeAction(entry);
  entry->deleteLater();
}

}  // namespace brelvox
