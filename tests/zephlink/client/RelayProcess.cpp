/*
 * Runs a relay server in a child process and controls it from the test. The parent starts this
 * same program with a filter for the serving case, passes the port in the environment, and reads
 * the actual port from the child's output. Closing the child's input asks it to stop, and killing
 * it is the fallback.
 */
#include "zephlink/client/RelayProcess.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "zephlink/ZephlinkServerHost.h"

namespace zephlink::test {

namespace {
// Carries the port and, by being set at all, turns the serving case on.
constexpr const char* kServeVariable = "ZEPHLINK_RELAY_SERVE";
constexpr const char* kPortLine = "RELAY-PORT ";
}  // namespace

RelayProcess::RelayProcess(int port) : process_(std::make_unique<QProcess>()) {
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kServeVariable, QString::number(port));
  process_->setProcessEnvironment(environment);
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_->start("/proc/self/exe", {"--gtest_filter=RelayProcessMain.Serve"});
  if (!process_->waitForStarted(5000)) return;
  // Output may still be buffered when waiting fails because the child has ended, hence the second
  // condition. Without a port line port_ stays 0 and started() is false.
  while (process_->waitForReadyRead(10000) || process_->canReadLine()) {
    while (process_->canReadLine()) {
      std::string line = process_->readLine().trimmed().toStdString();
      // The test framework prints to the same stream, so other lines are passed over. "RELAY-PORT
      // 40123" gives 40123.
      if (line.rfind(kPortLine, 0) == 0) {
        port_ = std::stoi(line.substr(std::string(kPortLine).size()));
        return;
      }
    }
  }
}

RelayProcess::~RelayProcess() { stop(); }

void RelayProcess::stop() {
  if (process_->state() == QProcess::NotRunning) return;
  // The child sees end of input, which ends its getline loop and leads to an orderly shutdown.
  process_->closeWriteChannel();
  if (!process_->waitForFinished(10000)) kill();
}

void RelayProcess::kill() {
  if (process_->state() == QProcess::NotRunning) return;
  process_->kill();
  process_->waitForFinished(5000);
}

// The child's side: serves until its standard input closes. Skipped in a normal test run.
TEST(RelayProcessMain, Serve) {
  const char* port = std::getenv(kServeVariable);
  if (!port) GTEST_SKIP() << "runs only as the relay of a client test";
  ZephlinkChannel::setHostname(std::string("relayhost"));
  ZephlinkServerHost::Options options;
  options.host = "127.0.0.1";
  options.port = std::atoi(port);
  options.tickMs = 50;
  options.pingIntervalMs = 500;
  ZephlinkServerHost host(options);
  host.start();
  // Printed after start, when the port is known, and flushed by endl; left in a buffer, it would
  // keep the parent waiting.
  std::cout << kPortLine << host.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  host.stop();
  ZephlinkChannel::shutdownHook();
}

}  // namespace zephlink::test
