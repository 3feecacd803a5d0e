#pragma once
// A relay server in a child process (this test program started again with only the case
// RelayProcessMain.Serve). The relay runs apart because its channels share names with the client's
// local channels, and one process has one channel registry. Started with a plain fork and exec, which
// ThreadSanitizer follows (it loses track of the parent's locks across Qt's process launcher).

#include <string>
#include <sys/types.h>

namespace zephlink::test {

class RelayProcess {
 public:
  // port 0: any free port; another port: that one (to start again where a stopped relay was).
  explicit RelayProcess(int port = 0);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/channel/"; }
  // Ends the relay cleanly: every websocket is closed by the server.
  void stop();
  // Ends it at once, as a crash would.
  void kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // closing it tells the relay to stop
  int output_ = -1;  // where it writes its port
  int port_ = 0;
};

}  // namespace zephlink::test
