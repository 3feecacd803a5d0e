/*
 * Settles the home folder, the natives folder and the native search path once in initialise, and
 * keeps them in function-local statics that the getters copy out, so initialise has to run before
 * the getters give anything but empty text.
 */
#include "platform/system/Runtime.h"

#include <QDir>
#include <QFileInfo>

namespace brelvox::runtime {

namespace {
std::string& homeValue() {
  static std::string v;
  return v;
}
std::string& nativesValue() {
  static std::string v;
  return v;
}
std::string& searchPathValue() {
  static std::string v;
  return v;
}
}  // namespace

void initialise(const std::string& executableFolder) {
  QString preset = qEnvironmentVariable("BRELVOX_HOME");
  searchPathValue() = qEnvironmentVariable("BRELVOX_NATIVE_PATH").toStdString();
  // A preset home ends the set-up here: no natives folder is looked for, and the search path stays
  // as the environment gave it.
  if (!preset.isEmpty()) {
    homeValue() = preset.toStdString();
    return;
  }
  QString folder = executableFolder.empty() ? QDir::currentPath() : QString::fromStdString(executableFolder);
  folder = QFileInfo(folder).absoluteFilePath();
  homeValue() = folder.toStdString();
  QFileInfo natives(QDir(folder).filePath("natives"));
  if (!natives.isDir()) return;
  nativesValue() = natives.absoluteFilePath().toStdString();
  // With "/a" preset and natives in "/app/natives", the path becomes "/a;/app/natives".
  if (searchPathValue().empty())
    searchPathValue() = nativesValue();
  else
    searchPathValue() += ";" + nativesValue();
  qputenv("BRELVOX_NATIVE_PATH", QByteArray::fromStdString(searchPathValue()));
}

std::string homeFolder() { return homeValue(); }
std::string nativesFolder() { return nativesValue(); }
std::string nativeSearchPath() { return searchPathValue(); }

}  // namespace brelvox::runtime
