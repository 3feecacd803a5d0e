// The whole web remote server in this process, fed the input as the raw bytes of one client
// connection (request lines, headers, bodies, websocket handshakes and frames). The client half-closes
// after sending and reads until the server closes, so every input's connection ends before the next.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include <QCoreApplication>

#include "FuzzInput.h"
#include "FuzzSocket.h"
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

void exchange(int port, std::string_view bytes) {
  const auto deadline = fuzz::Clock::now() + std::chrono::seconds(5);
  int fd = fuzz::connectLoopback(static_cast<uint16_t>(port), deadline);
  // A server that stops taking connections (its threads or descriptors used up) is a failure too.
  if (fd < 0) {
    std::perror("web server connection");
    std::abort();
  }
  fuzz::sendAll(fd, bytes, deadline);
  ::shutdown(fd, SHUT_WR);
  fuzz::readUntilClosed(fd, deadline);
  fuzz::closeWithoutTimeWait(fd);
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
