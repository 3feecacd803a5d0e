// Where the application meets its remote services: the web server, the relay link and the Ombrix link.
#include <QAction>
#include <QDesktopServices>
#include <QUrl>

#include "app/Brelvox.h"
#include "platform/HostIdentity.h"

namespace brelvox {

void Brelvox::browseTo(const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

std::string Brelvox::webInterfaceURL() const { return getWebInterfaceURL(); }

void Brelvox::setWebServerState(bool on) {
  settings_.put("webServer", on);
  openWebMenuItem_->setEnabled(on);
}

void Brelvox::setZephlinkState(bool on) {
  settings_.put("zephlink", on);
  openVantrelMenuItem_->setEnabled(on);
}

void Brelvox::setOmbrixProtocol(bool on) { settings_.put("ombrixProtocol", on); }

void Brelvox::openVantrel() {}

void Brelvox::searchLibraryDialog() {}

void Brelvox::publishState(const PlayerState&) {}

void Brelvox::publishControlFlag(const Json&) {}

int Brelvox::webSocketCount() const { return 0; }

}  // namespace brelvox
