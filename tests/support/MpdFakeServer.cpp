/*
 * Plays test scripts to clients over real sockets: an accept thread numbers each connection and
 * starts a thread that passes a FakeMpdPeer to the script. The peer reads and writes the socket
 * and reports each command line to the server, where tests wait for it or fetch it. The threads
 * share the stop flag, the counts and the lists under mutex_, and changed_ wakes those who wait.
 * Stopping first breaks the blocking calls, then joins the threads, then closes the sockets.
 */
#include "support/MpdFakeServer.h"

#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brelvox::test {

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so bind lets the system choose a free port, and getsockname writes that
  // choice back into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("RefusingPort cannot bind");
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

bool FakeMpdPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeMpdPeer::flood(std::string_view piece, uint64_t times) {
  for (uint64_t i = 0; i < times && !server_.stopping(); ++i)
    if (!send(piece)) return;
}

void FakeMpdPeer::drip(std::string_view bytes, int intervalMs) {
  for (char c : bytes) {
    if (!send(std::string_view(&c, 1)) || !server_.waitUnlessStopping(intervalMs)) return;
  }
}

void FakeMpdPeer::stall() {
  while (server_.waitUnlessStopping(60'000)) {
  }
}

// One recv may bring several commands or half of one, so buffer_ keeps what follows the first LF
// for later calls. If "status\nstop\n" arrives at once, two calls return "status" and "stop" after
// a single recv.
std::optional<std::string> FakeMpdPeer::readLine() {
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      server_.record(index_, line);
      return line;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void FakeMpdPeer::answer(const std::function<std::string(const std::string&)>& reply) {
  while (auto line = readLine()) send(reply(*line));
}

void FakeMpdPeer::delay(int ms) { server_.waitUnlessStopping(ms); }

// Only shuts the connection down. The descriptor stays open until stop() closes it, so its number
// cannot be reused while peerFds_ still lists it.
void FakeMpdPeer::close() { ::shutdown(fd_, SHUT_RDWR); }

MpdFakeServer::MpdFakeServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  if (scripts_.empty()) throw std::invalid_argument("MpdFakeServer needs a script");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("MpdFakeServer cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

MpdFakeServer::~MpdFakeServer() { stop(); }

void MpdFakeServer::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop() even when no client connects.
    int ready = ::poll(&p, 1, 50);
    if (stopping()) return;
    if (ready <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // stop() may have run since the check above; a peer added now would miss its shutdown and
    // could hold up the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int index = connections_++;
    peerFds_.push_back(fd);
    // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1.
    const Script& script = scripts_[std::min<size_t>(index, scripts_.size() - 1)];
    peerThreads_.emplace_back([this, fd, index, &script] {
      FakeMpdPeer peer(*this, fd, index);
      script(peer);
      peer.close();
    });
    changed_.notify_all();
  }
}

void MpdFakeServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : peerFds_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  // The accept thread is joined first because it adds to peerThreads_. The joins run without the
  // lock, which the other threads may still need in order to finish.
  acceptThread_.join();
  for (auto& t : peerThreads_) t.join();
  for (int fd : peerFds_) ::close(fd);
  ::close(listenFd_);
}

bool MpdFakeServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool MpdFakeServer::waitUnlessStopping(int ms) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void MpdFakeServer::record(int index, std::string line) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::to_string(index) + " " + std::move(line));
  changed_.notify_all();
}

int MpdFakeServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> MpdFakeServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> MpdFakeServer::commands() const {
  std::vector<std::string> lines;
  // Cuts at the first blank only: "0 play 3" becomes "play 3".
  for (auto& line : received()) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

bool MpdFakeServer::waitForReceived(size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}

bool MpdFakeServer::waitForConnections(int count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connections_ >= count; });
}

std::string MpdFakeServer::reply(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text + "OK\n";
}

// total is the size of the whole picture, bytes just this part of it: a total of 10 with "abcd"
// gives "size: 10" and "binary: 4".
std::string MpdFakeServer::binaryChunk(size_t total, std::string_view bytes) {
  std::string text = "size: " + std::to_string(total) + "\ntype: image/png\nbinary: " + std::to_string(bytes.size()) + "\n";
  text.append(bytes);
  return text + "\nOK\n";
}

}  // namespace brelvox::test
