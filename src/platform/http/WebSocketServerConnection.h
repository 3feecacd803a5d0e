#pragma once
// One websocket connection of HttpServer after its upgrade request was let through: Beast's stream
// does the handshake and the framing rules; reading pauses while the mount's handler runs on the
// pool, so a session's callbacks run one at a time and in order. Writes come from the session's
// queue, each with a deadline; past it, or when the client floods control frames, the connection is
// closed. Everything but the callbacks runs on the connection's strand.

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

namespace brelvox {

class WebSocketServerConnection : public std::enable_shared_from_this<WebSocketServerConnection>,
                                  public ServerConnection {
 public:
  WebSocketServerConnection(HttpServerCore& core, boost::asio::ip::tcp::socket socket, ConnectionTicket ticket,
                            boost::beast::http::request<boost::beast::http::string_body> upgrade,
                            HttpServerRequest request, const HttpServer::Mount& mount);
  void start();
  void abort() override { terminate(); }

  // Any thread: the session has frames waiting.
  void wakeWriter();
  // Any thread: closes the socket at once, without a close frame.
  void terminate();

 private:
  using error_code = boost::system::error_code;

  void onAccept(error_code ec);
  void readNext();
  void onRead(error_code ec, size_t bytes);
  void writeNext();
  void onWritten(error_code ec);
  void countControlFrame();
  void refuseCloseCode();
  void finish(int status, std::string reason, std::optional<std::string> error);
  void closeSocket();

  HttpServerCore& core_;
  const HttpServer::Mount& mount_;
  ConnectionTicket ticket_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::asio::steady_timer writeTimer_;
  boost::beast::http::request<boost::beast::http::string_body> upgrade_;
  HttpServerRequest request_;
  boost::beast::flat_buffer readBuffer_;
  WebSocketSessionPtr session_;
  bool writing_ = false;
  uint64_t writeGeneration_ = 0;
  bool flooded_ = false;
  bool protocolError_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point controlWindow_{};
  int controlFrames_ = 0;
};

}  // namespace brelvox
