#include "platform/system/Process.h"

#include <QIODevice>
#include <QProcess>
#include <QStringList>

namespace brelvox {

std::string readStreamToString(QIODevice& device) {
  std::string text;
  if (device.isOpen() && device.isReadable()) {
    QByteArray bytes = device.readAll();
    text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  device.close();
  return text;
}

std::optional<std::string> shellExec(const std::vector<std::string>& command, int timeoutMs) {
  if (command.empty()) return std::nullopt;
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(QString::fromStdString(command[0]), args, QIODevice::ReadOnly);
  if (!process.waitForStarted(timeoutMs)) return std::nullopt;
  process.closeWriteChannel();
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(1000);
    return std::nullopt;
  }
  return readStreamToString(process);
}

}  // namespace brelvox
