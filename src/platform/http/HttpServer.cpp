#include "platform/http/HttpServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/Log.h"
#include "platform/http/HttpServerCore.h"
#include "platform/http/HttpSession.h"

namespace brelvox {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr int kMaxIoThreads = 4;

// Set on the I/O threads, so stop() can refuse to join the thread it runs on.
thread_local bool onIoThread = false;

HttpServer::Mount parsePattern(const std::string& pattern) {
  HttpServer::Mount m;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
    m.prefix = pattern.substr(0, pattern.size() - 2);
  } else {
    m.prefix = pattern;
    m.exact = true;
  }
  return m;
}

// Each connection holds a descriptor, so the process may need more than its soft limit allows.
void allowDescriptors(int connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

void accept(HttpServerCore& core) {
  core.acceptor.async_accept(net::make_strand(core.io), [&core](boost::system::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !core.acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment instead of spinning on the error.
      auto pause = std::make_shared<net::steady_timer>(core.io, std::chrono::milliseconds(50));
      pause->async_wait([&core, pause](boost::system::error_code) { accept(core); });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    auto ticket = ignored ? std::optional<ConnectionTicket>() : core.admit(http::addressText(remote.address()));
    uint64_t id = ticket ? ticket->id() : 0;
    auto session = std::make_shared<HttpSession>(core, std::move(socket), std::move(ticket));
    if (id == 0 || core.track(id, session)) session->start();
    accept(core);
  });
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)), boundPort_(options_.port) {}

HttpServer::~HttpServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    log::failure("HTTP server stop", e);
  } catch (...) {
    log::failure("HTTP server stop", "unknown failure");
  }
}

void HttpServer::mount(const std::string& pattern, HttpHandler handler) {
  auto m = std::make_unique<Mount>(parsePattern(pattern));
  m->http = std::move(handler);
  mounts_.push_back(std::move(m));
}

void HttpServer::mountWebSocket(const std::string& pattern, WebSocketHandlers handlers) {
  auto m = std::make_unique<Mount>(parsePattern(pattern));
  m->webSocket = true;
  m->ws = std::move(handlers);
  mounts_.push_back(std::move(m));
}

void HttpServer::addFilter(HttpFilter filter) { filters_.push_back(std::move(filter)); }

const HttpServer::Mount* HttpServer::route(const std::string& path, std::optional<std::string>& pathInfo) const {
  const Mount* best = nullptr;
  for (const auto& m : mounts_) {
    if (m->exact) {
      if (path == m->prefix) {
        pathInfo.reset();
        return m.get();
      }
      continue;
    }
    bool matches = m->prefix.empty() || path == m->prefix ||
                   (path.size() > m->prefix.size() && path.compare(0, m->prefix.size(), m->prefix) == 0 &&
                    path[m->prefix.size()] == '/');
    if (matches && (!best || m->prefix.size() > best->prefix.size())) best = m.get();
  }
  if (best) {
    if (path == best->prefix)
      pathInfo.reset();
    else
      pathInfo = path.substr(best->prefix.size());
  }
  return best;
}

void HttpServer::start() {
  std::lock_guard lock(lifecycle_);
  if (core_) return;
  auto core = std::make_unique<HttpServerCore>(options_, *this);
  std::string where = (options_.host.empty() ? "*" : options_.host) + ":" + std::to_string(boundPort_.load());
  try {
    boost::system::error_code ec;
    auto address =
        options_.host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(options_.host, ec);
    if (ec) throw HttpServerError("cannot start HTTP server on " + where + ": " + ec.message());
    tcp::endpoint endpoint(address, static_cast<unsigned short>(boundPort_.load()));
    core->acceptor.open(endpoint.protocol());
    core->acceptor.set_option(tcp::acceptor::reuse_address(true));
    core->acceptor.bind(endpoint);
    core->acceptor.listen(net::socket_base::max_listen_connections);
    boundPort_ = core->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw HttpServerError("cannot start HTTP server on " + where + ": " + e.code().message());
  }
  allowDescriptors(options_.maxConnections);
  core->pool.start(options_.handlerThreads);
  core->keepRunning.emplace(core->io.get_executor());
  accept(*core);
  int threads = std::clamp(options_.ioThreads, 1, kMaxIoThreads);
  for (int i = 0; i < threads; ++i)
    ioThreads_.emplace_back([io = &core->io] {
      onIoThread = true;
      // A handler that throws ends run(); the thread goes on with the next one.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::failure("HTTP I/O", e);
        }
      }
    });
  core_ = std::move(core);
  running_ = true;
}

void HttpServer::stop() {
  if (onIoThread || HandlerPool::onPoolThread())
    throw HttpServerError("the HTTP server cannot be stopped from one of its own threads");
  std::lock_guard lock(lifecycle_);
  if (!core_) return;
  net::post(core_->io, [core = core_.get()] {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
  });
  core_->closeAll();
  core_->keepRunning.reset();
  core_->io.stop();
  for (auto& thread : ioThreads_) thread.join();
  ioThreads_.clear();
  core_->pool.stop();
  core_.reset();
  running_ = false;
}

bool HttpServer::isRunning() const { return running_; }

int HttpServer::port() const { return boundPort_; }

int HttpServer::openConnections() const { return connectionCount_; }

int HttpServer::openWebSockets() const { return webSocketCount_; }

void HttpServer::runChain(const HttpServerRequest& request, HttpServerResponse& response,
                          const HttpHandler& handler) const {
  try {
    size_t index = 0;
    std::function<void()> next = [&] {
      if (index < filters_.size()) {
        const HttpFilter& filter = filters_[index++];
        filter(request, response, next);
      } else if (handler) {
        handler(request, response);
      }
    };
    next();
  } catch (const std::exception& e) {
    log::failure("HTTP " + request.method + " " + request.path, e);
    if (!response.isCommitted()) response.sendError(500);
  } catch (...) {
    log::failure("HTTP " + request.method + " " + request.path, "unknown failure");
    if (!response.isCommitted()) response.sendError(500);
  }
}

}  // namespace brelvox
