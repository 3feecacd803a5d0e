#pragma once
// The least an HTTP/1.1 server on Beast does: read each request of a kept-alive connection and
// write the same prepared bytes back, on a few I/O threads. The yardstick for the server's own cost.

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

class MinimalBeastServer {
 public:
  MinimalBeastServer(std::string answer, int threads);
  ~MinimalBeastServer();
  MinimalBeastServer(const MinimalBeastServer&) = delete;
  MinimalBeastServer& operator=(const MinimalBeastServer&) = delete;
  int port() const { return port_; }

 private:
  void accept();

  std::string answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
  int port_ = 0;
};
