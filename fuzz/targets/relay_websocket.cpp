// The relay server in this process, fed the input as what one member sends over its websocket: the
// upgrade request is fixed, the input is cut at NUL bytes into text messages (the first is usually the
// handshake) that go out as masked frames, so the fuzzer spends its time on the relay's messages
// rather than on framing. The member half-closes and reads until the server closes, so each input's
// connection ends before the next; a server that stops taking connections is a failure.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

#include "FuzzInput.h"
#include "support/WebTestClient.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/server/ZephlinkServerHost.h"

using namespace brelvox;

namespace {

struct Relay {
  zephlink::ZephlinkServerHost host{[] {
    zephlink::ZephlinkServerHost::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.tickMs = 50;
    return options;
  }()};
  Relay() {
    zephlink::ZephlinkChannel::setHostname(std::string("fuzzhost"));
    host.start();
  }
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0) return -1;
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINTR) {
    // The connection goes on in the background; wait until it is made or has failed.
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    result = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ? 0 : -1;
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void drainUntilClosed(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void exchange(int port, std::string_view input) {
  int fd = connectTo(port);
  if (fd < 0) {
    std::perror("relay connection");
    std::abort();
  }
  std::string bytes = "GET /channel/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (const std::string& message : fuzz::splitParts(input, 16))
    if (!message.empty()) bytes += test::maskedFrame(0x1, message);
  bytes += test::maskedFrame(0x8, std::string("\x03\xe8", 2));
  sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  drainUntilClosed(fd);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Relay relay;
  exchange(relay.host.port(), fuzz::asText(data, size));
  return 0;
}
