// The whole web remote server in this process, fed the input as the raw bytes of one client
// connection (request lines, headers, bodies, websocket handshakes and frames). The client half-closes
// after sending and reads until the server closes, so every input's connection ends before the next.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <QCoreApplication>

#include "FuzzInput.h"
#include "app/web/WebServer.h"
#include "support/FakeApplication.h"

using namespace brelvox;

namespace {

struct Server {
  test::FakeApplication application;
  WebServer web{application, 0};
  Server() {
    application.setLastState(Json{{"artist", "Artist"}, {"title", "Title"}, {"playerState", 1}});
    web.setState(true);
    if (!web.isRunning()) std::abort();
  }
};

// libFuzzer's timer signal interrupts blocking calls; each of these carries on where it was.
bool connectTo(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) return false;
  // An interrupted connect goes on in the background; wait for its outcome.
  pollfd writable{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&writable, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t length = sizeof error;
  return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void exchange(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A server that stops taking connections (its threads or descriptors used up) is a failure too.
  if (fd < 0 || !connectTo(fd, port)) {
    std::perror("web server connection");
    std::abort();
  }
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  exchange(server.web.port(), fuzz::asText(data, size));
  return 0;
}
