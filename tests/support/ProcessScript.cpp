/*
 * Replaces external tools in tests at two levels. ScriptedLauncher answers inside the process:
 * run() notes the command, then asks the current responder, with both guarded by mutex_ so that
 * tests can look or change the answer while other threads run commands. StuckTools works through
 * the file system instead, with shell scripts that real launches find first on PATH.
 */
#include "support/ProcessScript.h"

#include <cstdlib>

#include <QFile>
#include <QTemporaryDir>

namespace brelvox::test {

ScriptedLauncher::ScriptedLauncher(Responder responder) : responder_(std::move(responder)) {}

// The real launcher lives in the responder, so a later answerWith() or respondWith() ends the real
// runs while recording goes on.
std::shared_ptr<ScriptedLauncher> ScriptedLauncher::recordingSystem() {
  return std::make_shared<ScriptedLauncher>(
      [real = ProcessLauncher::system()](const std::vector<std::string>& command) { return real->run(command); });
}

void ScriptedLauncher::answerWith(std::optional<std::string> text) {
  respondWith([text = std::move(text)](const std::vector<std::string>&) { return text; });
}

void ScriptedLauncher::respondWith(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::optional<std::string> ScriptedLauncher::run(const std::vector<std::string>& command) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    // Copied so that it can be called without the lock: a slow responder does not hold up other
    // threads, and one that calls commands() does not deadlock.
    responder = responder_;
  }
  return responder ? responder(command) : std::optional<std::string>("");
}

std::vector<std::vector<std::string>> ScriptedLauncher::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

size_t ScriptedLauncher::runs() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

std::vector<std::string> ScriptedLauncher::lastArguments() const {
  std::lock_guard lock(mutex_);
  if (commands_.empty()) return {};
  return {commands_.back().begin() + 1, commands_.back().end()};
}

void ScriptedLauncher::forget() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

StuckTools::StuckTools(Kind kind) : dir_(std::make_unique<QTemporaryDir>()) {
  const QString log = dir_->filePath("started.log");
  // exec replaces the shell, so the process id already logged is that of the sleeping process
  // itself.
  const QString body = kind == Kind::Stopped ? "kill -STOP $$\n" : "exec sleep 60\n";
  for (const char* tool : {"audtool", "osascript", "cscript"}) {
    QFile script(dir_->filePath(tool));
    script.open(QIODevice::WriteOnly);
    script.write(("#!/bin/sh\necho $$ >> '" + log + "'\n" + body).toUtf8());
    // Closed before use, because Linux refuses to execute a file that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // The tests change PATH before they start any thread that reads it.
  if (const char* path = std::getenv("PATH")) savedPath_ = path;  // NOLINT(concurrency-mt-unsafe)
  // If PATH was unset, savedPath_ stays empty and the destructor removes the variable again.
  const std::string path = dir_->path().toStdString() + ":" + savedPath_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

StuckTools::~StuckTools() {
  if (savedPath_)
    ::setenv("PATH", savedPath_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  else
    ::unsetenv("PATH");  // NOLINT(concurrency-mt-unsafe)
}

std::string StuckTools::path(const std::string& tool) const { return dir_->filePath(QString::fromStdString(tool)).toStdString(); }

std::vector<int> StuckTools::started() const {
  std::vector<int> pids;
  QFile log(dir_->filePath("started.log"));
  if (!log.open(QIODevice::ReadOnly)) return pids;
  // The log ends with a newline, so "12\n34\n" splits into "12", "34" and an empty piece, which is
  // skipped.
  for (const QByteArray& line : log.readAll().split('\n'))
    if (!line.isEmpty()) pids.push_back(line.toInt());
  return pids;
}

}  // namespace brelvox::test
