// The relay server in this process, fed the input as what one member sends over its websocket: the
// upgrade request is fixed, the input is cut at NUL bytes into text messages (the first is usually the
// handshake) that go out as masked frames, so the fuzzer spends its time on the relay's messages
// rather than on framing. The member half-closes and reads until the server closes, so each input's
// connection ends before the next; a server that stops taking connections is a failure.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

#include "FuzzInput.h"
#include "FuzzSocket.h"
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

void exchange(int port, std::string_view input) {
  std::string bytes = "GET /channel/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (const std::string& message : fuzz::splitParts(input, 16))
    if (!message.empty()) bytes += test::maskedFrame(0x1, message);
  bytes += test::maskedFrame(0x8, std::string("\x03\xe8", 2));
  fuzz::exchangeOnce(static_cast<uint16_t>(port), bytes, "relay connection");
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
