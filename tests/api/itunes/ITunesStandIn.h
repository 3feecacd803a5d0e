#pragma once
// The stand-ins for osascript and cscript (tests/support/stand-ins) put first on this process's search
// path, with the iTunes they drive kept in a state file of a temporary folder, their run log beside it,
// and the temporary folder of the script files pointed there too. Everything is put back when the
// object goes.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/json/Json.h"

namespace brelvox::test {

class ITunesStandIn {
 public:
  ITunesStandIn() {
    QDir().mkpath(dir_.path() + "/tmp");
    const std::string standIns = std::string(BRELVOX_SOURCE_DIR) + "/tests/support/stand-ins";
    const char* path = std::getenv("PATH");
    setVariable("PATH", standIns + ":" + (path ? path : "/usr/bin:/bin"));
    setVariable("TMPDIR", tmpPath());
    setVariable("BRELVOX_ITUNES_STATE", file("state.json"));
    setVariable("BRELVOX_STANDIN_LOG", file("runs.log"));
  }
  ~ITunesStandIn() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ITunesStandIn(const ITunesStandIn&) = delete;
  ITunesStandIn& operator=(const ITunesStandIn&) = delete;

  // Replaces the keys of the stand-in iTunes' state that changes names.
  void setState(const Json& changes) {
    Json next = state();
    for (const auto& [key, value] : changes.items()) next[key] = value;
    QFile out(QString::fromStdString(file("state.json")));
    out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    out.write(QByteArray::fromStdString(next.dump()));
  }
  // The state as the stand-ins left it (empty before the first run or setState).
  Json state() const { return read("state.json").value_or(Json::object()); }

  // One entry per run of a stand-in: "tool", "argv", and for cscript "script", "mode" and "name".
  std::vector<Json> runs() const {
    std::vector<Json> entries;
    QFile in(QString::fromStdString(file("runs.log")));
    if (!in.open(QIODevice::ReadOnly)) return entries;
    for (const QByteArray& line : in.readAll().split('\n'))
      if (auto entry = json::parse(line.toStdString()); entry && !line.isEmpty()) entries.push_back(*entry);
    return entries;
  }

  std::string tmpPath() const { return (dir_.path() + "/tmp").toStdString(); }
  QStringList filesLeftInTmp() const { return QDir(QString::fromStdString(tmpPath())).entryList(QDir::Files); }

  void setVariable(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::string file(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }
  std::optional<Json> read(const char* name) const {
    QFile in(QString::fromStdString(file(name)));
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    return json::parse(in.readAll().toStdString());
  }

  QTemporaryDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brelvox::test
