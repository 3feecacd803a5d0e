/*
 * Runs the listener and decides who answers a request. One strand waits for connections and
 * accepts them in bursts; each gets a ticket from the core and becomes a session, or is refused on
 * the spot. start() builds a core locally and publishes it once the listener is bound and the
 * threads run; stop() ends connections first, then the I/O threads, then the handler pool. Both
 * hold the lifecycle lock, while mounts and filters are read without one, so they must be in place
 * before the start.
 */
#include "platform/http/HttpServer.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/Log.h"
#include "platform/http/HttpServerCore.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpWire.h"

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

// Each connection holds a descriptor, and so may a streamed file, an evicted connection on its way
// out or a refused one: the soft limit goes up to the hard one, or to what the totals need.
void allowDescriptors(int connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // 1000 connections ask for 4024 descriptors; without a cap on connections the hard limit itself
  // is asked for.
  rlim_t wanted = connections > 0 ? static_cast<rlim_t>(connections) * 3 + 1024 : limit.rlim_max;
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
  // A soft limit that is high enough already is left alone, so this never lowers it.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Over a limit: the answer goes out if the socket takes it at once, and the connection ends now, so
// that a crowd of refused connections never holds descriptors.
void refuseAtOnce(int fd) {
  static const std::string kBusy = http::refusal(503);
  ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Closing a TCP socket with unread input sends a reset, which can wipe out the answer before the
  // client reads it. What has arrived is drained first, without waiting for more.
  char discard[4096];
  while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// Owns fd from the call on: it ends up in a session, or is closed on the way out.
void accepted(HttpServerCore& core, int fd) {
  // A strand per connection keeps its handlers from running at the same time on two I/O threads.
  tcp::socket socket(net::make_strand(core.io));
  boost::system::error_code ec;
  socket.assign(core.acceptor.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // A peer that has already gone has no remote address; it gets no ticket and ends like a refused
  // one.
  auto remote = socket.remote_endpoint(ec);
  auto ticket = ec ? std::optional<ConnectionTicket>() : core.admit(http::addressText(remote.address()));
  if (!ticket) {
    // release() takes the descriptor out of the socket object, which would otherwise close it a
    // second time.
    refuseAtOnce(socket.release(ec));
    return;
  }
  uint64_t id = ticket->id();
  auto session = std::make_shared<HttpSession>(core, std::move(socket), std::move(*ticket));
  // False means that a stop began after the admission: the session is dropped unstarted, and its
  // ticket gives the place back.
  if (core.track(id, session)) session->start();
}

// accept4 rather than Asio's accept: the socket is close-on-exec from its first moment, so that no
// child started meanwhile inherits it.
void accept(HttpServerCore& core) {
  core.acceptor.async_wait(tcp::acceptor::wait_read, [&core](boost::system::error_code ec) {
    // is_open() is asked too, because a wait that completed just before the acceptor was closed
    // reports no abort.
    if (ec == net::error::operation_aborted || !core.acceptor.is_open()) return;
    // At most 64 per wake-up, so that a flood of newcomers leaves the thread time for other work;
    // the rest stay in the backlog and wake the next wait at once.
    for (int i = 0; !ec && i < 64; ++i) {
      int fd = ::accept4(core.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        accepted(core, fd);
        continue;
      }
      // An empty backlog or a client that left early is no failure: ec stays clear and the next
      // wait follows without a pause.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (ec) {
      // Out of descriptors, most likely: wait a moment instead of spinning on the error.
      auto pause = std::make_shared<net::steady_timer>(core.acceptStrand, std::chrono::milliseconds(50));
      // The handler holds the timer's pointer, which keeps it alive until it fires.
      pause->async_wait([&core, pause](boost::system::error_code) { accept(core); });
      return;
    }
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

void HttpServer::mount(const std::string& pattern, HttpHandler handler, size_t maxBodyBytes) {
  auto m = std::make_unique<Mount>(parsePattern(pattern));
  m->http = std::move(handler);
  m->maxBodyBytes = maxBodyBytes;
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
    // Strictly longer, so of two equal prefixes the one mounted first is kept.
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
  // Held locally until all is up: a failed bind destroys it and leaves core_ null, so start() can
  // be tried again. Its constructor reads the mounts for the largest body.
  auto core = std::make_unique<HttpServerCore>(options_, *this);
  std::string where = (options_.host.empty() ? "*" : options_.host) + ":" + std::to_string(boundPort_.load());
  try {
    boost::system::error_code ec;
    // The host must be an IP address in text form; a name is not resolved and ends in the error
    // below.
    auto address =
        options_.host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(options_.host, ec);
    if (ec) throw HttpServerError("cannot start HTTP server on " + where + ": " + ec.message());
    tcp::endpoint endpoint(address, static_cast<unsigned short>(boundPort_.load()));
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
    core->acceptor.assign(endpoint.protocol(), fd);
    core->acceptor.non_blocking(true);
    // Has to precede bind() to count: it lets a restart take the port while old connections linger
    // in TIME_WAIT.
    core->acceptor.set_option(tcp::acceptor::reuse_address(true));
    core->acceptor.bind(endpoint);
    core->acceptor.listen(net::socket_base::max_listen_connections);
    boundPort_ = core->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw HttpServerError("cannot start HTTP server on " + where + ": " + e.code().message());
  }
  allowDescriptors(options_.maxConnections);
  core->pool.start(options_.handlerThreads);
  // Must be in place before the threads start, or run() could return as soon as it finds no work.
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
  // Only the pointer moves; the core stays where it is, so the references held by the accept
  // handler and the threads remain valid.
  core_ = std::move(core);
  running_ = true;
}

void HttpServer::stop() {
  // An I/O thread would end up joining itself below.
  if (onIoThread || HandlerPool::onPoolThread())
    throw HttpServerError("the HTTP server cannot be stopped from one of its own threads");
  std::lock_guard lock(lifecycle_);
  if (!core_) return;
  // Not waited for: a connection accepted before the close runs is turned away by the stopping
  // flag that closeAll() sets.
  net::post(core_->acceptStrand, [core = core_.get()] {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
  });
  core_->closeAll();
  core_->keepRunning.reset();
  // Only after closeAll(), whose wait needs the I/O threads to run the connections' last
  // callbacks. From here handlers still queued are not run.
  core_->io.stop();
  for (auto& thread : ioThreads_) thread.join();
  ioThreads_.clear();
  core_->pool.stop();
  // Goes last, since the I/O threads used a raw pointer to its io_context until they were joined.
  core_.reset();
  running_ = false;
}

bool HttpServer::isRunning() const { return running_; }

int HttpServer::port() const { return boundPort_; }

int HttpServer::openConnections() const { return connectionCount_; }

int HttpServer::openWebSockets() const { return webSocketCount_; }

// Filters run in the order they were added, each nested in the one before, so code after a
// filter's next() runs once the handler is done. The index and next live on this stack frame: a
// filter calls next at most once and must not keep it past its own return.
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
    // Once the head is out its status cannot change, so a late exception is only logged.
    if (!response.isCommitted()) response.sendError(500);
  } catch (...) {
    log::failure("HTTP " + request.method + " " + request.path, "unknown failure");
    if (!response.isCommitted()) response.sendError(500);
  }
}

}  // namespace brelvox
