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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  fuzz::exchangeOnce(static_cast<uint16_t>(server.web.port()), fuzz::asText(data, size), "web server connection");
  return 0;
}
