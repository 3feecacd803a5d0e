#pragma once
// The program as a user runs it: started with a home folder of its own, ended by a signal.

#include <chrono>
#include <csignal>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include "support/Wait.h"

namespace brelvox::test {

class ProgramRun {
 public:
  explicit ProgramRun(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("BRELVOX_OS_NAME", "linux");
    process_.setProcessEnvironment(env);
    process_.start(BRELVOX_EXECUTABLE, {});
  }

  bool waitForOutput(const char* marker, int timeoutMs = 20000) {
    return waitFor([&] { return output().find(marker) != std::string::npos; }, timeoutMs);
  }

  // Waits until the marker has been printed (by default: the window has been placed), then ends the
  // program with the signal.
  bool endWith(int signal, const char* marker = "Centered Window") {
    if (!waitForOutput(marker)) return false;
    ::kill(static_cast<pid_t>(process_.processId()), signal);
    return process_.waitForFinished(15000);
  }

  // Sends the signal now; the milliseconds until the process has ended, or -1 past 15 s.
  int64_t millisToEndAfter(int signal) {
    const auto start = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(process_.processId()), signal);
    if (!process_.waitForFinished(15000)) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }

  std::string output() {
    err_ += process_.readAllStandardError().toStdString();
    return err_;
  }

  pid_t pid() const { return static_cast<pid_t>(process_.processId()); }

  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }

 private:
  QProcess process_;
  std::string err_;
};

}  // namespace brelvox::test
