#include "api/remote/CuttableLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brelvox::test {

CuttableLink::CuttableLink(const std::string& listenAddress, int targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (listener_ < 0 || ::inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("the link cannot listen on " + listenAddress);
  // The system chose the port at bind, so it is read back before the thread starts.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

CuttableLink::~CuttableLink() {
  // The flag is set before the wake-up, so the woken loop sees it. Sockets are closed only after
  // the join, when the loop can no longer use them.
  stopping_ = true;
  wakeUp();
  thread_.join();
  for (Pair& pair : pairs_) close(pair);
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void CuttableLink::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  for (Pair& pair : pairs_) pair.cut = true;
  wakeUp();
}

void CuttableLink::mend() {
  std::lock_guard lock(mutex_);
  // Pairs already cut keep their own flag. No wake-up is needed, as accept() reads cut_ for the
  // next connection.
  cut_ = false;
}

void CuttableLink::resume() {
  std::lock_guard lock(mutex_);
  cut_ = false;
  for (Pair& pair : pairs_) pair.cut = false;
  wakeUp();
}

void CuttableLink::wakeUp() {
  const char byte = 0;
  // A wake-up that cannot be written is only late: the loop looks again after its poll time-out.
  [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
}

void CuttableLink::run() {
  while (!stopping_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<Pair> live;
    {
      std::lock_guard lock(mutex_);
      live = pairs_;
    }
    // A cut pair is not read any more: what is sent stays in the buffers, and no end sees a close.
    for (const Pair& pair : live)
      if (!pair.cut) fds.insert(fds.end(), {{pair.client, POLLIN, 0}, {pair.server, POLLIN, 0}});
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[1].revents) {
      char drain[64];
      [[maybe_unused]] const ssize_t drained = ::read(wake_[0], drain, sizeof drain);
    }
    if (fds[0].revents & POLLIN) accept();
    // Entries 0 and 1 are the listener and the pipe; pairs follow as client and server at 2 and 3,
    // then 4 and 5.
    for (size_t i = 2; i < fds.size(); i += 2) {
      const int client = fds[i].fd;
      const int server = fds[i + 1].fd;
      bool alive = true;
      if (fds[i].revents) alive = forward(client, server);
      if (alive && fds[i + 1].revents) alive = forward(server, client);
      if (alive) continue;
      std::lock_guard lock(mutex_);
      // The pair is looked up by its client socket: cut pairs are left out of fds, so positions
      // there do not match those in pairs_.
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (it->client != client) continue;
        close(*it);
        pairs_.erase(it);
        break;
      }
    }
  }
}

void CuttableLink::accept() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(targetPort_));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  std::lock_guard lock(mutex_);
  // A connection taken during a cut is opened on both sides but starts cut, so it hangs instead of
  // being refused.
  pairs_.push_back({client, server, cut_});
  ++accepted_;
}

bool CuttableLink::forward(int from, int to) {
  char buffer[65536];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // send() may take only part: of 100 bytes it may accept 60, and the next turn sends 40 from
    // offset 60. MSG_NOSIGNAL turns a closed receiver into an error result; otherwise SIGPIPE
    // could end the test process.
    const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

void CuttableLink::close(Pair& pair) {
  ::close(pair.client);
  ::close(pair.server);
}

}  // namespace brelvox::test
