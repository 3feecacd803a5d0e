/*
 * Runs a relay on loopback as a test case set up through environment variables, with its port
 * reported on standard output and the end of standard input as the order to stop.
 */
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/RelayProcess.h"
#include "zephlink/server/ZephlinkServerHost.h"

namespace zephlink::test {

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
  if (const char* blobs = std::getenv(kBlobsVariable)) options.blobSettings = Json{{"blobStorageRoot", blobs}};
  ZephlinkServerHost host(options);
  host.start();
  // endl flushes the line, which would otherwise wait in the buffer when the output is a pipe.
  std::cout << kPortLine << host.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  host.stop();
  ZephlinkChannel::shutdownHook();
}

}  // namespace zephlink::test
