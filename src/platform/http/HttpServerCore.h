#pragma once
// What one run of an HttpServer (a start up to its stop) shares between its parts: the I/O threads'
// io_context, the handler pool, the connection limits and the list of open connections, so that stop
// can end them all at once and wait until every close callback has run.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/ConnectionLimits.h"
#include "platform/http/HandlerPool.h"
#include "platform/http/HttpServer.h"

namespace brelvox {

namespace http {
// A peer's address as handlers see it: an IPv4 peer of an IPv6 socket in its IPv4 form.
std::string addressText(const boost::asio::ip::address& address);
}  // namespace http

struct HttpServer::Mount {
  std::string prefix;  // "/api" for "/api/*", "" for "/*", the path itself when exact
  bool exact = false;
  bool webSocket = false;
  HttpHandler http;
  WebSocketHandlers ws;
};

// A connection stop() can end: it closes its socket, and its callbacks report the close.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual void abort() = 0;
};

class HttpServerCore;

// An admitted connection's place in the limits; given back when the last owner lets it go.
class ConnectionTicket {
 public:
  ConnectionTicket(HttpServerCore& core, uint64_t id, std::string peerAddress)
      : core_(&core), id_(id), peer_(std::move(peerAddress)) {}
  ~ConnectionTicket();
  ConnectionTicket(ConnectionTicket&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), id_(other.id_), peer_(std::move(other.peer_)) {}
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  uint64_t id() const { return id_; }

 private:
  HttpServerCore* core_;
  uint64_t id_;
  std::string peer_;
};

class HttpServerCore {
 public:
  HttpServerCore(const HttpServerOptions& options, HttpServer& server);

  const HttpServerOptions& options;
  HttpServer& server;
  boost::asio::io_context io;
  // Keeps the I/O threads in run() while no socket has work.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
  boost::asio::ip::tcp::acceptor acceptor{io};
  HandlerPool pool;
  ConnectionLimits limits;

  // A ticket for a new connection from that address, or nothing when it is over a limit or the
  // server is stopping.
  std::optional<ConnectionTicket> admit(const std::string& peerAddress);
  // False when the server is stopping: the caller then ends the connection itself.
  bool track(uint64_t id, std::weak_ptr<ServerConnection> connection);
  void release(uint64_t id, const std::string& peerAddress);

  void addSession(const WebSocketSessionPtr& session);
  void removeSession(const WebSocketSessionPtr& session);
  static uint64_t nextSessionId();

  // Ends every connection and waits until each has let its ticket go.
  void closeAll();

  const HttpServer::Mount* route(const std::string& path, std::optional<std::string>& pathInfo) const;
  void runChain(const HttpServerRequest& request, HttpServerResponse& response, const HttpHandler& handler) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  uint64_t lastId_ = 0;
  std::map<uint64_t, std::weak_ptr<ServerConnection>> connections_;
};

}  // namespace brelvox
