#pragma once
// A TCP link to another instance's server that a test can cut: after cut(), nothing more crosses, in
// either direction, yet every connection stays open on both ends, as when a cable is pulled; new
// connections are taken and then hang too. mend() lets new connections cross again; resume() lets every
// connection cross again, the held ones too, as when a paused peer goes on.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelvox::test {

class CuttableLink {
 public:
  // Listens on listenAddress (port 0, read back with port()) and links each connection to
  // 127.0.0.1:targetPort.
  CuttableLink(const std::string& listenAddress, int targetPort);
  ~CuttableLink();
  CuttableLink(const CuttableLink&) = delete;
  CuttableLink& operator=(const CuttableLink&) = delete;

  int port() const { return port_; }
  void cut();
  void mend();
  void resume();
  // Connections taken so far.
  int accepted() const { return accepted_; }

 private:
  struct Pair {
    int client;
    int server;
    bool cut = false;
  };
  void run();
  void wakeUp();
  void accept();
  // false when the pair has ended.
  bool forward(int from, int to);
  void close(Pair& pair);

  const int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  bool cut_ = false;  // for connections taken from now on
  std::mutex mutex_;
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace brelvox::test
