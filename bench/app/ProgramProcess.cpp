#include "ProgramProcess.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/json/JsonFile.h"

namespace brelvox::bench {

ProgramProcess::ProgramProcess(const QString& executable, const Json& settings) {
  saveJSONObject(home_.filePath(".brelvox-settings.json").toStdString(), settings);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home_.path());
  process_.setProcessEnvironment(env);
  // Its lines are not read; left in a pipe they could fill it and stall the program.
  process_.setStandardOutputFile(QProcess::nullDevice());
  process_.setStandardErrorFile(QProcess::nullDevice());
  process_.start(executable, {});
  process_.waitForStarted(5000);
}

ProgramProcess::~ProgramProcess() {
  process_.terminate();
  if (!process_.waitForFinished(10000)) process_.kill();
  process_.waitForFinished(5000);
}

double ProgramProcess::cpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(process_.processId()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after its closing parenthesis do not.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ProgramProcess::statusNumber(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace brelvox::bench
