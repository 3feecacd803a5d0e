// A whole connection of the MPD backend: greeting, login, its first "status" and a cover fetched the
// way the backend fetches covers, read from a loopback peer that sends the input as its side of every
// connection and then closes it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>

#include "FuzzInput.h"
#include "api/mpd/MPDRemote.h"
#include "platform/json/Settings.h"

using namespace brelvox;

namespace {

class ScriptedPeer {
 public:
  ScriptedPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }

  // The bytes every connection accepted from now on sends.
  void script(std::string bytes) {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
  }
  // Waits until no connection is being served.
  void waitDone() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return serving_ == 0; });
  }

 private:
  void serve() {
    // Calls interrupted by a signal (libFuzzer's timer) are made again: the peer must not stop early.
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string bytes;
      {
        std::lock_guard lock(mutex_);
        bytes = bytes_;
        ++serving_;
      }
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      --serving_;
      idle_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::string bytes_;
  int serving_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedPeer peer;
  peer.script(std::string(fuzz::asText(data, size)));
  MPDTimeouts timeouts;
  timeouts.connectMs = 2000;
  timeouts.exchangeMs = 2000;
  Settings settings(Json{{"mpdServer", "127.0.0.1"}, {"mpdPort", peer.port()}, {"mpdPassword", "secret"}});
  {
    // Connects, logs in and asks "status" at once; a failure there leaves the error record.
    auto remote = std::make_shared<MPDRemote>(settings, [] { return int64_t{0}; }, timeouts);
    try {
      remote->fetchBinary("albumart", "music/a.flac");
    } catch (const IoError&) {
    } catch (const mpd::NumberFormatError&) {
    }
  }
  peer.waitDone();
  return 0;
}
