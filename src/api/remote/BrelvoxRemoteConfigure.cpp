#include <QInputDialog>

#include "api/remote/BrelvoxRemote.h"
#include "api/remote/BrelvoxRemoteLink.h"

namespace brelvox {

void BrelvoxRemote::configure(QWidget* parent) {
  bool ok = false;
  const QString answer = QInputDialog::getText(
      parent, QStringLiteral("Input"), QStringLiteral("Enter Hostname or IP of Brelvox Server"), QLineEdit::Normal,
      QString::fromStdString(link_->settings().getString("brelvoxRemoteServer", "127.0.0.1")), &ok);
  if (!ok) return;
  link_->setHost(answer.trimmed().toStdString());
  // Closing and reconnecting run off the window's thread, which would otherwise freeze for the delay.
  link_->reconnectSoon();
}

}  // namespace brelvox
