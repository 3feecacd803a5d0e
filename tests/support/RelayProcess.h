#pragma once
// A relay server in a child process (a test program that holds the case RelayProcessMain.Serve,
// started again with only that case: by default this program, else zephlink_tests). The relay runs
// apart because its channels share names with the client's local channels, and one process has one
// channel registry. Started with a plain fork and exec, which
// ThreadSanitizer follows (it loses track of the parent's locks across Qt's process launcher).

#include <string>
#include <sys/types.h>

namespace zephlink::test {

// How the launcher and the served case meet: the port to serve on, and the line that reports it.
inline constexpr const char* kServeVariable = "ZEPHLINK_RELAY_SERVE";
inline constexpr const char* kPortLine = "RELAY-PORT ";
// Set in the launcher's environment: the folder the relay keeps its blobs in.
inline constexpr const char* kBlobsVariable = "ZEPHLINK_RELAY_BLOBS";

class RelayProcess {
 public:
  // port 0: any free port; another port: that one (to start again where a stopped relay was).
  explicit RelayProcess(int port = 0, std::string program = "/proc/self/exe");
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/channel/"; }
  // Ends the relay cleanly: every websocket is closed by the server. False when it had to be killed.
  bool stop();
  // Ends it at once, as a crash would.
  void kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // closing it tells the relay to stop
  int output_ = -1;  // where it writes its port
  int port_ = 0;
};

}  // namespace zephlink::test
