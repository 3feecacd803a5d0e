/*
 * Keeps the account of one run's connections, from admission to the last release. An admitted
 * connection holds a ticket and is listed by weak pointer, so the list keeps nobody alive; the
 * ticket's destructor takes it off the limits, the count and the list. closeAll() raises the
 * stopping flag, aborts whatever is listed and sleeps until the limits count no one.
 */
#include "platform/http/HttpServerCore.h"

#include <algorithm>
#include <atomic>

namespace brelvox {

std::string http::addressText(const boost::asio::ip::address& address) {
  // Admission counts by this text, so one peer must not appear under two spellings.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

ConnectionTicket::~ConnectionTicket() {
  // A moved-from ticket has a null core, so each admission is released once.
  if (core_) core_->release(id_, peer_);
}

namespace {
size_t largestBodyOf(const std::vector<std::unique_ptr<HttpServer::Mount>>& mounts) {
  size_t largest = 0;
  for (const auto& m : mounts) largest = std::max(largest, m->maxBodyBytes);
  return largest;
}
}  // namespace

HttpServerCore::HttpServerCore(const HttpServerOptions& options, HttpServer& server)
    : options(options),
      server(server),
      limits(options.maxConnections, options.maxConnectionsPerPeer),
      reading(options.maxReadingBytes, options.maxReadingBytesPerPeer),
      queued(std::make_shared<PeerByteBudget>(options.maxQueuedBytesTotal, options.maxQueuedBytesPerPeer)),
      largestBody(largestBodyOf(server.mounts_)) {}

uint64_t HttpServerCore::nextSessionId() {
  // Shared by all servers in the process, so ids do not repeat after a restart.
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::optional<ConnectionTicket> HttpServerCore::admit(const std::string& peerAddress) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    // Ids start at 1, which leaves 0 to mean that nobody was evicted.
    id = ++lastId_;
  }
  auto admission = limits.admit(peerAddress, id, [this](uint64_t candidate) {
    std::lock_guard lock(connectionsMutex_);
    auto it = connections_.find(candidate);
    // A connection admitted but not yet tracked, or already being destroyed, is not offered for
    // eviction.
    auto connection = it == connections_.end() ? nullptr : it->second.lock();
    return connection && connection->idle();
  });
  if (!admission.admitted) return std::nullopt;
  if (admission.evicted) {
    // Declared outside the lock's block: evicting it, or dropping its last reference, may release
    // its ticket, which locks connectionsMutex_ again.
    std::shared_ptr<ServerConnection> victim;
    {
      std::lock_guard lock(connectionsMutex_);
      if (auto it = connections_.find(admission.evicted); it != connections_.end()) victim = it->second.lock();
    }
    if (victim) victim->evict();
  }
  ++server.connectionCount_;
  return ConnectionTicket(*this, id, peerAddress);
}

bool HttpServerCore::track(uint64_t id, std::weak_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex_);
  // Checked under the mutex that closeAll() sets the flag under: a connection is either listed
  // before closeAll() looks or refused here.
  if (stopping_) return false;
  std::lock_guard map(connectionsMutex_);
  connections_[id] = std::move(connection);
  return true;
}

void HttpServerCore::release(uint64_t id, const std::string& peerAddress) {
  limits.release(peerAddress, id);
  --server.connectionCount_;
  {
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(id);
  }
  // Taken so that closeAll cannot miss the wake-up between its look at the limits and its wait.
  { std::lock_guard lock(mutex_); }
  released_.notify_all();
}

void HttpServerCore::addSession(const WebSocketSessionPtr&) { ++server.webSocketCount_; }

void HttpServerCore::removeSession(const WebSocketSessionPtr&) { --server.webSocketCount_; }

void HttpServerCore::closeAll() {
  std::vector<std::shared_ptr<ServerConnection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    std::lock_guard map(connectionsMutex_);
    for (auto& [id, weak] : connections_)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  // Called with no lock held, because an ending connection takes both mutexes in release().
  for (auto& connection : open) connection->abort();
  // These references must go before the wait; one that was the last would keep its ticket, and the
  // total would not reach zero.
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
