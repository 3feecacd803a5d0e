#pragma once
// The program started as a child process with settings of its own in a temporary HOME, and what it
// costs the machine: processor time and resident memory read from /proc.

#include <string>

#include <QProcess>
#include <QTemporaryDir>

#include "platform/json/Json.h"

namespace brelvox::bench {

class ProgramProcess {
 public:
  ProgramProcess(const QString& executable, const Json& settings);
  // Asks the program to exit (SIGTERM) and waits for it.
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool running() const { return process_.state() == QProcess::Running; }
  qint64 pid() const { return process_.processId(); }
  // User and system time the program has used so far.
  double cpuSeconds() const;
  long residentKb() const { return statusNumber("VmRSS"); }
  long threads() const { return statusNumber("Threads"); }

 private:
  // A number field of /proc/<pid>/status; -1 when there is none.
  long statusNumber(const std::string& field) const;
  QTemporaryDir home_;
  QProcess process_;
};

}  // namespace brelvox::bench
