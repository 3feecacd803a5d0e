/*
 * Runs a child process on the calling thread and gathers its standard output in memory, using
 * short waits so that cancellation, the time limit and the output size are checked between them. A
 * run that breaks a limit returns its status with no partial output.
 */
#include "platform/system/Process.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QIODevice>
#include <QProcess>
#include <QStringList>

namespace brelvox {

namespace {

// How often a wait looks at the cancel flag: QProcess's waits cannot be woken from another thread.
constexpr int kSliceMs = 20;

// Gives the killed child up to one second to end before the caller destroys the QProcess.
void stop(QProcess& process) {
  process.kill();
  process.waitForFinished(1000);
}

}  // namespace

std::string readStreamToString(QIODevice& device) {
  std::string text;
  if (device.isOpen() && device.isReadable()) {
    QByteArray bytes = device.readAll();
    text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  device.close();
  return text;
}

ProcessOutcome runProcess(const std::vector<std::string>& command, const ProcessLimits& limits) {
  using Status = ProcessOutcome::Status;
  if (command.empty()) return {};
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  // Discarded at the source, so it neither counts towards maxOutputBytes nor piles up unread.
  process.setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer clock;
  clock.start();
  process.start(QString::fromStdString(command[0]), args, QIODevice::ReadOnly);
  if (!process.waitForStarted(limits.timeoutMs)) {
    if (process.state() != QProcess::NotRunning) stop(process);
    return {};
  }
  QByteArray output;
  for (;;) {
    if (limits.cancel && limits.cancel->load()) {
      stop(process);
      return {Status::Cancelled, {}};
    }
    // The clock started before the launch, so start-up time counts. With a limit of 50 ms and 35
    // gone, 15 are left and the slice is 15, not 20.
    const qint64 left = limits.timeoutMs - clock.elapsed();
    if (left <= 0) {
      stop(process);
      return {Status::TimedOut, {}};
    }
    const int slice = static_cast<int>(std::min<qint64>(left, kSliceMs));
    // Once standard output is closed, waitForReadyRead returns at once; then the end is waited for.
    if (!process.waitForReadyRead(slice) && process.state() != QProcess::NotRunning) process.waitForFinished(slice);
    output += process.readAllStandardOutput();
    if (static_cast<size_t>(output.size()) > limits.maxOutputBytes) {
      stop(process);
      return {Status::TooMuchOutput, {}};
    }
    if (process.state() == QProcess::NotRunning) break;
  }
  // Picks up output that arrived just before the end was noticed, so the size is checked once
  // more.
  output += process.readAllStandardOutput();
  if (static_cast<size_t>(output.size()) > limits.maxOutputBytes) return {Status::TooMuchOutput, {}};
  // Finished means only that the process ended; its exit code is not examined.
  return {Status::Finished, output.toStdString()};
}

std::optional<std::string> shellExec(const std::vector<std::string>& command, int timeoutMs) {
  ProcessOutcome outcome = runProcess(command, {.timeoutMs = timeoutMs});
  if (outcome.status != ProcessOutcome::Status::Finished) return std::nullopt;
  return std::move(outcome.output);
}

}  // namespace brelvox
