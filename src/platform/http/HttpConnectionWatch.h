#pragma once
// Keeps one HttpServer's connections within their limits. civetweb holds a thread for every open
// connection and tells nothing about a connection until its request head has arrived, so a client
// that opens sockets and sends nothing (or a head byte by byte) could hold every thread. This watch
// finds the server's sockets itself, and shuts down those of an address past its share and those
// whose head is late; a shut-down socket ends its thread's read at once. Stopping the server uses
// the same shutdown so that idle websocket threads need not wake up to look at a stop flag.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace brelvox {

class HttpConnectionWatch {
 public:
  struct Limits {
    int maxConnectionsPerPeer = 0;  // 0: no limit
    std::chrono::milliseconds headTimeout{0};  // 0: no limit
  };

  explicit HttpConnectionWatch(Limits limits);
  ~HttpConnectionWatch();
  HttpConnectionWatch(const HttpConnectionWatch&) = delete;
  HttpConnectionWatch& operator=(const HttpConnectionWatch&) = delete;

  // The server's listening port: sockets whose local end has it are the server's.
  void start(int port);
  void stop();

  // From civetweb's callbacks. A connection is "engaged" once its head arrived.
  void connectionOpened();
  // False when the address already holds its share of engaged connections.
  bool engage(const std::string& peerAddress, int peerPort);
  void connectionClosing(const std::string& peerAddress, int peerPort);

  // Shuts down every socket of the server (its listening socket excepted).
  void shutdownAll();

  int engagedConnections() const;

 private:
  struct Tracked {
    std::chrono::steady_clock::time_point firstSeen;
  };
  void run();
  // One pass over the server's sockets; returns when the next head deadline falls.
  std::optional<std::chrono::steady_clock::time_point> enforce();

  const Limits limits_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = true;
  bool arrivals_ = false;
  std::map<std::string, int> engagedByAddress_;
  // "address port" of each connection whose head arrived; true once civetweb is closing it, until its
  // socket is gone, so that its last moments are not taken for a late head.
  std::map<std::string, bool> engaged_;
  std::map<uint64_t, Tracked> tracked_;  // by socket inode
  std::thread thread_;
};

}  // namespace brelvox
