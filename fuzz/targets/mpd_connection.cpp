// A whole connection to the music daemon: greeting, login, a command and a chunked binary transfer,
// read from a loopback peer that sends the input as its side of the stream and then closes it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "FuzzInput.h"
#include "api/mpd/MPDConnection.h"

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

  // The bytes the next accepted connection sends; waits until the previous connection is done.
  void script(std::string bytes) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_; });
    bytes_ = std::move(bytes);
    pending_ = true;
  }
  void waitDone() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_; });
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string bytes;
      {
        std::lock_guard lock(mutex_);
        bytes = bytes_;
      }
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      pending_ = false;
      idle_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::string bytes_;
  bool pending_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedPeer peer;
  peer.script(std::string(fuzz::asText(data, size)));
  MPDTimeouts timeouts;
  timeouts.connectMs = 2000;
  timeouts.exchangeMs = 2000;
  MPDRemote::MPDConnection connection("127.0.0.1", std::string("secret"), peer.port(), timeouts);
  try {
    connection.open();
    connection.command("status");
    connection.binaryCommand("albumart", "music/a.flac");
  } catch (const IoError&) {
  } catch (const mpd::NumberFormatError&) {
  }
  connection.close();
  peer.waitDone();
  return 0;
}
