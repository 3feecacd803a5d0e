#include "platform/http/HttpServerCore.h"

#include <atomic>

namespace brelvox {

std::string http::addressText(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

ConnectionTicket::~ConnectionTicket() {
  if (core_) core_->release(id_, peer_);
}

HttpServerCore::HttpServerCore(const HttpServerOptions& options, HttpServer& server)
    : options(options), server(server), limits(options.maxConnections, options.maxConnectionsPerPeer) {}

uint64_t HttpServerCore::nextSessionId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::optional<ConnectionTicket> HttpServerCore::admit(const std::string& peerAddress) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    id = ++lastId_;
  }
  if (!limits.admit(peerAddress)) return std::nullopt;
  ++server.connectionCount_;
  return ConnectionTicket(*this, id, peerAddress);
}

bool HttpServerCore::track(uint64_t id, std::weak_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_[id] = std::move(connection);
  return true;
}

void HttpServerCore::release(uint64_t id, const std::string& peerAddress) {
  limits.release(peerAddress);
  --server.connectionCount_;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
  }
  released_.notify_all();
}

void HttpServerCore::addSession(const WebSocketSessionPtr&) { ++server.webSocketCount_; }

void HttpServerCore::removeSession(const WebSocketSessionPtr&) { --server.webSocketCount_; }

void HttpServerCore::closeAll() {
  std::vector<std::shared_ptr<ServerConnection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, weak] : connections_)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->abort();
  open.clear();
  // Tickets live in the connections, which end once their last callback has run.
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return limits.total() == 0; });
}

const HttpServer::Mount* HttpServerCore::route(const std::string& path, std::optional<std::string>& pathInfo) const {
  return server.route(path, pathInfo);
}

void HttpServerCore::runChain(const HttpServerRequest& request, HttpServerResponse& response,
                              const HttpHandler& handler) const {
  server.runChain(request, response, handler);
}

}  // namespace brelvox
