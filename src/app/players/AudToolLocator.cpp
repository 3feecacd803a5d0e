/*
 * Settles the audToolPath setting by operating system name. On Windows a stored path is kept,
 * while on Linux the setting is written again on each successful call. When Linux has no system
 * tool, the embedded copy is unpacked and its path is kept in a static for the rest of the run.
 * Failures while unpacking are logged and leave the setting as it was.
 */
#include "app/players/AudToolLocator.h"

#include <mutex>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "platform/Log.h"
#include "platform/json/Settings.h"

namespace brelvox {

std::string unpackStoredAudTool() {
  QFile stored(":/audtool");
  if (!stored.open(QIODevice::ReadOnly)) throw std::runtime_error("no stored audtool");
  QTemporaryFile copy(QDir::temp().filePath("audtoolXXXXXX"));
  // The file has to outlive this object, since its path is what the caller gets.
  copy.setAutoRemove(false);
  if (!copy.open()) throw std::runtime_error("cannot create " + copy.fileTemplate().toStdString());
  const QByteArray bytes = stored.readAll();
  // write() returns the number of bytes written or -1, so a partial copy counts as a failure too.
  if (copy.write(bytes) != bytes.size()) throw std::runtime_error("cannot write " + copy.fileName().toStdString());
  copy.close();
  const std::string path = QFileInfo(copy.fileName()).absoluteFilePath().toStdString();
  log::err("Extracted internal audtool: " + path);
  // The owner may read, write and run the file, everyone else may read and run it (octal 755).
  if (!QFile::setPermissions(copy.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther))
    throw std::runtime_error("cannot make " + path + " executable");
  return path;
}

void locateAudTool(Settings& settings, const std::string& osName,
                   const std::function<bool(const std::string&)>& exists) {
  // An empty function object means the real file system is asked; a caller can pass its own test
  // instead.
  auto fileExists = exists ? exists : [](const std::string& p) { return QFileInfo::exists(QString::fromStdString(p)); };
  if (osName.find("win") != std::string::npos) {
    if (settings.has("audToolPath")) return;
    // The candidates are tried in order and the first hit wins. If neither exists, the key stays
    // absent and the next call searches again.
    for (const char* candidate :
         {"c:\\Program Files (x86)\\Audacious\\bin\\audtool.exe", "c:\\Program Files\\Audacious\\bin\\audtool.exe"}) {
      if (fileExists(candidate)) {
        settings.put("audToolPath", candidate);
        return;
      }
    }
  } else if (osName.find("linux") != std::string::npos) {
    const std::string system = "/usr/bin/audtool";
    if (fileExists(system)) {
      log::err("Found system audtool: " + system);
      settings.put("audToolPath", system);
      return;
    }
    // One copy per run: the player name can come from any remote, and every copy would stay behind.
    static std::mutex unpacking;
    static std::string unpacked;
    std::lock_guard lock(unpacking);
    try {
      // The copy is made again if the file has since disappeared, for example after the temporary
      // directory was emptied. If unpacking throws, the assignment does not happen and the next
      // call tries again.
      if (unpacked.empty() || !fileExists(unpacked)) unpacked = unpackStoredAudTool();
      settings.put("audToolPath", unpacked);
    } catch (const std::exception& e) {
      log::failure("audtool", e);
    }
  }
}

}  // namespace brelvox
