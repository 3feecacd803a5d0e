#pragma once
// What one run of an HttpServer (a start up to its stop) shares between its parts: the I/O threads'
// io_context, the handler pool, the connection limits, the byte budgets and the list of open
// connections, so that stop can end them all at once and wait until every close callback has run.

#include <atomic>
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
#include <boost/asio/strand.hpp>

#include "platform/http/ConnectionLimits.h"
#include "platform/http/HandlerPool.h"
#include "platform/http/HttpServer.h"
#include "platform/http/PeerByteBudget.h"

namespace brelvox {

namespace http {
// A peer's address as handlers see it: an IPv4 peer of an IPv6 socket in its IPv4 form.
std::string addressText(const boost::asio::ip::address& address);
}  // namespace http

struct HttpServer::Mount {
  std::string prefix;  // "/api" for "/api/*", "" for "/*", the path itself when exact
  bool exact = false;
  bool webSocket = false;
  size_t maxBodyBytes = 0;
  HttpHandler http;
  WebSocketHandlers ws;
};

// A connection stop() can end: it closes its socket, and its callbacks report the close. One that is
// not busy (no handler runs for it and no answer is on its way) may be closed for a newcomer.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual void abort() = 0;
  virtual void evict() { abort(); }
  bool idle() const { return !busy_.load(std::memory_order_relaxed); }

 protected:
  void setBusy(bool busy) { busy_.store(busy, std::memory_order_relaxed); }

 private:
  std::atomic<bool> busy_{false};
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
  const std::string& peerAddress() const { return peer_; }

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
  // The accept handler and the close at stop run on this strand, never at once.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand{io.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor{acceptStrand};
  HandlerPool pool;
  ConnectionLimits limits;
  PeerByteBudget reading;
  std::shared_ptr<PeerByteBudget> queued;
  // The largest body any route takes: a head that declares more is refused before routing.
  const size_t largestBody;

  // A ticket for a new connection from that address, or nothing when it is over a limit or the
  // server is stopping. The connection it takes the place of, if any, is closed.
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
  // Lock order: mutex_, then the limits' lock, then connectionsMutex_.
  mutable std::mutex mutex_;
  std::mutex connectionsMutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  uint64_t lastId_ = 0;
  std::map<uint64_t, std::weak_ptr<ServerConnection>> connections_;
};

}  // namespace brelvox
