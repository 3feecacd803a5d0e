// A whole connection of the MPD backend: greeting, login, its first "status" and a cover fetched the
// way the backend fetches covers, read from a loopback peer that sends the input as its side of every
// connection and then closes it.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FuzzInput.h"
#include "FuzzSocket.h"
#include "api/mpd/MPDRemote.h"
#include "platform/json/Settings.h"

using namespace brelvox;

namespace {

class ScriptedPeer {
 public:
  ScriptedPeer() {
    uint16_t port = 0;
    listener_ = fuzz::listenLoopback(&port, 4);
    if (listener_ < 0) std::abort();
    port_ = port;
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
    for (;;) {
      int fd = fuzz::acceptRetrying(listener_);
      if (fd < 0) continue;
      std::string bytes;
      {
        std::lock_guard lock(mutex_);
        bytes = bytes_;
        ++serving_;
      }
      const auto deadline = fuzz::Clock::now() + std::chrono::seconds(10);
      fuzz::sendAll(fd, bytes, deadline);
      ::shutdown(fd, SHUT_WR);
      fuzz::readUntilClosed(fd, deadline);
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
