#pragma once
// A scripted Music Player Daemon peer on 127.0.0.1 (port 0, read back) for what a real server never
// does: refused greetings, broken replies, dropped connections, slow answers. Each accepted connection
// runs on its own thread with the script of its number (the last script repeats for later ones).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelvox::test {

class MpdFakeServer;

// A loopback port bound but not listening: connecting to it is refused, and no other test can take the
// port while this object holds it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The server's end of one connection, as a script sees it.
class FakeMpdPeer {
 public:
  FakeMpdPeer(MpdFakeServer& server, int fd, int index) : server_(server), fd_(fd), index_(index) {}

  // False once the client is gone (or the server stops).
  bool send(std::string_view bytes);
  void greet() { send("OK MPD 0.23.5\n"); }
  // Sends piece up to times times, and less once the client is gone: a reply without end.
  void flood(std::string_view piece, uint64_t times);
  // Sends the bytes one at a time, intervalMs apart: an answer that trickles in.
  void drip(std::string_view bytes, int intervalMs);
  // Waits until the server stops: a server that never answers.
  void stall();
  // The next command line (LF removed), or nullopt once the client closed.
  std::optional<std::string> readLine();
  // Reads commands until the client closes, answering each with reply(command).
  void answer(const std::function<std::string(const std::string&)>& reply);
  // Waits ms, or less when the server stops; the scripted delay of a slow server.
  void delay(int ms);
  void close();
  int index() const { return index_; }

 private:
  MpdFakeServer& server_;
  int fd_;
  int index_;
  std::string buffer_;
};

class MpdFakeServer {
 public:
  using Script = std::function<void(FakeMpdPeer&)>;

  explicit MpdFakeServer(std::vector<Script> scripts);
  ~MpdFakeServer();
  MpdFakeServer(const MpdFakeServer&) = delete;
  MpdFakeServer& operator=(const MpdFakeServer&) = delete;

  int port() const { return port_; }
  int connections() const;
  // Every command line received, in order, each prefixed with its connection's number and a blank.
  std::vector<std::string> received() const;
  // Lines received without the connection prefix.
  std::vector<std::string> commands() const;
  bool waitForReceived(size_t count, int timeoutMs) const;
  bool waitForConnections(int count, int timeoutMs) const;
  void stop();

  // A reply of key-value lines and "OK".
  static std::string reply(const std::vector<std::string>& lines);
  // One chunk of a binary reply: size, binary length, the bytes, LF, "OK".
  static std::string binaryChunk(size_t total, std::string_view bytes);

 private:
  friend class FakeMpdPeer;
  void acceptLoop();
  void record(int index, std::string line);
  bool stopping() const;
  // Waits up to ms; returns early (false) once stopping.
  bool waitUnlessStopping(int ms);

  std::vector<Script> scripts_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int connections_ = 0;
  std::vector<int> peerFds_;
  std::vector<std::string> received_;
  std::vector<std::thread> peerThreads_;
  std::thread acceptThread_;
};

}  // namespace brelvox::test
