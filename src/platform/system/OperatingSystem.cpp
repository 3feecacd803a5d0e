/*
 * Takes the system's name from an environment variable or from Qt and classifies it by searching
 * the lower-case text.
 */
#include "platform/system/OperatingSystem.h"

#include <QDir>
#include <QSysInfo>

namespace brelvox {

std::string osName() {
  QString name = qEnvironmentVariable("BRELVOX_OS_NAME");
  // A variable that is set but empty counts as not set.
  if (name.isEmpty()) name = QSysInfo::kernelType();
  return name.toLower().toStdString();
}

bool osIsWindows() { return osName().find("win") != std::string::npos; }
bool osIsMac() { return !osIsWindows() && osName().find("mac") != std::string::npos; }
bool osIsLinux() { return !osIsWindows() && !osIsMac() && osName().find("linux") != std::string::npos; }

std::string homeFolder() { return QDir::homePath().toStdString(); }

}  // namespace brelvox
