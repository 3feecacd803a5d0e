#pragma once
// One TCP connection of HttpServer until it ends or becomes a websocket: reads each request head and
// the body of a route that takes one, under their deadlines and the reading budget; refuses what goes
// no further, runs the handler chain on the handler pool and writes the answer, then waits for the
// next request of a kept-alive connection. A streamed body is read a step at a time on the pool, each
// step only once the one before is written, so that no thread ever waits on the client. All of it
// runs on the connection's strand except the handler and the reads of a stream.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/HttpServerCore.h"
#include "platform/http/HttpWire.h"

namespace brelvox {

class HttpSession : public std::enable_shared_from_this<HttpSession>, public ServerConnection {
 public:
  HttpSession(HttpServerCore& core, boost::asio::ip::tcp::socket socket, ConnectionTicket ticket);
  void start();
  void abort() override;

 private:
  enum class Deadline { None, Head, Body, Idle, Write, Linger };
  using error_code = boost::system::error_code;

  void waitForRequest();
  void readHead();
  void onHead(error_code ec);
  void startBody();
  void readBody();
  void onBody(error_code ec);
  void runHandler();
  void finishFromHandler(std::string bytes, bool keepAlive, HttpBodySource source);
  void streamStep();
  void writeThen(const std::shared_ptr<const std::string>& bytes, std::function<void(bool written)> then);
  void answerNow(int status, const std::string& message);
  // After an answer: the next request of a kept-alive connection, or the end.
  void answered(bool written, bool keepAlive);
  void refuse(int status);
  void lingerAndClose();
  void closeSocket();
  void arm(int milliseconds, Deadline what);
  void waitUntil(std::chrono::steady_clock::time_point expiry);
  void disarm();

  HttpServerCore& core_;
  // The handler thread writes a small answer itself and starts the next read, so the connection
  // goes back to its strand only when the client sends; this keeps the strand's abort and deadline
  // callbacks off the socket meanwhile.
  std::mutex handlerTail_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::optional<ConnectionTicket> ticket_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // What the body being read, and the bytes read ahead of it, hold of the server's reading budget.
  HeldBytes bodyHeld_;
  HttpServerRequest request_;
  const HttpServer::Mount* mount_ = nullptr;
  http::ConnectionMode mode_;
  bool headOnly_ = false;
  // A streamed body under way, and whether the connection stays open after it.
  HttpBodySource stream_;
  bool streamKeepAlive_ = false;
  Deadline armed_ = Deadline::None;
  std::chrono::steady_clock::time_point deadline_;
  // When the timer's wait under way ends, if one is.
  std::optional<std::chrono::steady_clock::time_point> timerExpiry_;
  bool timedOut_ = false;
  int served_ = 0;
  std::string peerAddress_;
  int peerPort_ = 0;
};

}  // namespace brelvox
