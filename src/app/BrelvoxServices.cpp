// Where the application meets its remote services: the web server, the relay link and the Ombrix link.
#include <QAction>
#include <QDesktopServices>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include "app/Brelvox.h"
#include "app/WebServer.h"
#include "platform/HostIdentity.h"

namespace brelvox {

void Brelvox::browseTo(const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

std::string Brelvox::webInterfaceURL() const { return getWebInterfaceURL(); }

void Brelvox::setWebServerState(bool on) {
  settings_.put("webServer", on);
  webServer_->setState(on);
  onGuiThread([this, on] { openWebMenuItem_->setEnabled(on); });
}

void Brelvox::setZephlinkState(bool on) {
  settings_.put("zephlink", on);
  onGuiThread([this, on] { openVantrelMenuItem_->setEnabled(on); });
}

void Brelvox::setOmbrixProtocol(bool on) { settings_.put("ombrixProtocol", on); }

void Brelvox::openVantrel() {}

void Brelvox::searchLibraryDialog() {}

void Brelvox::publishState(const PlayerState& message) {
  webServer_->setLastState(message);
  webServer_->broadcastJSONObject(*message);
}

void Brelvox::publishControlFlag(const Json& message) { webServer_->broadcastJSONObject(message); }

int Brelvox::webSocketCount() const { return webServer_->sessionCount(); }

void Brelvox::onGuiThread(std::function<void()> change) {
  if (QThread::currentThread() == thread())
    change();
  else
    QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

}  // namespace brelvox
