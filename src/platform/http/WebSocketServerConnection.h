#pragma once
// One websocket connection of HttpServer after its upgrade request was let through: Beast's stream
// does the handshake and the framing rules; reading pauses while the mount's handler runs on the
// pool, so a session's callbacks run one at a time and in order. A message is read a step at a time,
// its bytes counted against the server's reading budget and its frames under a deadline. Writes come
// from the session's queue, each with a deadline; past it the connection is closed, and a client that
// floods frames or holds too much unread is closed with 1008. Everything but the callbacks runs on the
// connection's strand.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/http/HttpServerCore.h"
#include "platform/http/WebSocketTransport.h"

namespace brelvox {

class WebSocketServerConnection : public std::enable_shared_from_this<WebSocketServerConnection>,
                                  public ServerConnection {
 public:
  // early: bytes the client sent behind its upgrade request, read with it.
  WebSocketServerConnection(HttpServerCore& core, boost::asio::ip::tcp::socket socket, ConnectionTicket ticket,
                            boost::beast::http::request<boost::beast::http::string_body> upgrade,
                            HttpServerRequest request, const HttpServer::Mount& mount, std::string early);
  void start();
  void abort() override { terminate(); }
  // Makes room for a newcomer: the client is told to come back later.
  void evict() override;

  // Any thread: the session has frames waiting.
  void wakeWriter();
  // Any thread: closes the socket at once, without a close frame.
  void terminate();

 private:
  using error_code = boost::system::error_code;

  void onAccept(error_code ec);
  void readNext();
  void onRead(error_code ec, size_t bytes);
  void deliver();
  void writeNext();
  void onWritten(error_code ec);
  bool overRate(std::chrono::steady_clock::time_point& window, int& count, int frames, int limit);
  // Ends the connection with a close frame of that status, when the socket takes one at once.
  void closeWith(int status, const char* reason);
  // After a close frame of the server's: what the client still sends is read and dropped for a
  // moment, so that closing with unread bytes does not reset the connection and lose the frame.
  void drainAndClose();
  void finish(int status, std::string reason, std::optional<std::string> error);
  void closeSocket();

  HttpServerCore& core_;
  const HttpServer::Mount& mount_;
  ConnectionTicket ticket_;
  boost::beast::websocket::stream<WebSocketTransport> ws_;
  boost::asio::steady_timer writeTimer_;
  boost::asio::steady_timer messageTimer_;
  boost::asio::steady_timer lingerTimer_;
  bool lingering_ = false;
  boost::beast::http::request<boost::beast::http::string_body> upgrade_;
  HttpServerRequest request_;
  boost::beast::flat_buffer readBuffer_;
  // What the message being read holds of the server's reading budget.
  HeldBytes messageHeld_;
  bool messageUnderWay_ = false;
  uint64_t messageGeneration_ = 0;
  WebSocketSessionPtr session_;
  bool writing_ = false;
  uint64_t writeGeneration_ = 0;
  // The status the server closed with, which the close callback reports.
  int closedWith_ = 0;
  std::string closedReason_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point controlWindow_{};
  int controlFrames_ = 0;
  std::chrono::steady_clock::time_point dataWindow_{};
  int dataFrames_ = 0;
};

}  // namespace brelvox
