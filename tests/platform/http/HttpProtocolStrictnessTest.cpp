/*
 * Sends malformed and borderline requests, handshakes and WebSocket frames to a running server and
 * checks that each is refused with the exact status, while valid neighbours pass. Every fixture
 * case gets a server of its own with a plain handler that records what it was asked and a
 * WebSocket that echoes text. The raw client can send what an ordinary client would not, and the
 * record shows whether a refused request still reached the handler. The handshake's key and
 * version are checked by a direct call, without a server.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/HttpRequestChecks.h"
#include "platform/http/HttpServer.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using test::rawHttp;
using test::WebSocketTestClient;

class HttpProtocolStrictnessTest : public ::testing::Test {
 protected:
  // Both handlers are mounted before the server starts, and the port is read afterwards because
  // the options leave its choice to the system.
  void SetUp() override {
    server.mount("/*", [this](const HttpServerRequest& q, HttpServerResponse& r) {
      seen.push_back(q.method + " " + q.path);
      r.setContentType("text/plain");
      r.write("seven!\n");
    }, 1024 * 1024);
    WebSocketHandlers handlers;
    handlers.onText = [](const WebSocketSessionPtr& s, const std::string& text) { s->send(text); };
    server.mountWebSocket("/ws/*", handlers);
    server.start();
    port = server.port();
  }

  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  std::vector<std::string> seen;  // written by the server's threads one request at a time
  int port = 0;
};

TEST_F(HttpProtocolStrictnessTest, AmbiguousFramingIsRefusedAndNothingBehindItRuns) {
  // The first five bytes end a chunked body and also fill a Content-Length of 5, while 40 covers
  // the whole text. Depending on the header a server believes, the GET behind them is part of the
  // body or a second request.
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::vector<std::string>> framings = {
      {"Content-Length: 5", "Transfer-Encoding: chunked"},
      {"Transfer-Encoding: chunked", "Content-Length: 5"},
      {"Content-Length: 5", "Content-Length: 40"},
      {"Content-Length: 5x"},
      {"Transfer-Encoding: gzip, chunked"},
  };
  for (const auto& framing : framings) {
    auto reply = rawHttp(port, "POST", "/upload", framing, smuggled);
    EXPECT_EQ(reply.status, 400) << framing[0];
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(seen.empty()) << seen.front();
  // An ordinary POST to the same path succeeds, so the refusals above are due to the framing
  // alone.
  EXPECT_EQ(rawHttp(port, "POST", "/upload", {}, "body").status, 200);
}

TEST_F(HttpProtocolStrictnessTest, HeadIsAnsweredLikeGetWithoutTheBody) {
  auto head = rawHttp(port, "HEAD", "/file.txt");
  auto get = rawHttp(port, "GET", "/file.txt");
  EXPECT_EQ(head.status, 200);
  // The length is that of the body a GET would bring, the seven bytes of "seven!\n", although none
  // of them is sent.
  EXPECT_EQ(head.header("content-length"), "7");
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get.body, "seven!\n");
}

TEST_F(HttpProtocolStrictnessTest, HandshakesAreCheckedBeforeTheyAreAnswered) {
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    const char* status;
  };
  // PORT stands for the server's port, known only at run time. An origin must match in scheme,
  // host and port; the scheme's case does not matter, but a trailing slash is refused. The spaces
  // around each status keep it from matching inside a longer number.
  const Case cases[] = {
      {"/ws/", {}, " 101 "},
      {"/ws/", {"Origin: null"}, " 403 "},  // a sandboxed frame of any page
      {"/ws/", {"Origin: http://127.0.0.1:PORT"}, " 101 "},
      {"/ws/", {"Origin: HTTP://127.0.0.1:PORT"}, " 101 "},
      {"/ws/", {"Origin: file://"}, " 403 "},
      {"/ws/", {"Origin: chrome-extension://abcdef"}, " 403 "},
      {"/ws/", {"Origin: http://127.0.0.1:PORT/"}, " 403 "},
      {"/ws/", {"Origin: http://evil.example"}, " 403 "},
      {"/ws/", {"Origin: https://127.0.0.1"}, " 403 "},  // port 443 is another origin
      {"/ws/", {"Origin: http://127.0.0.1:1"}, " 403 "},
      {"/ws/", {"Origin: http://127.0.0.1.evil.example:PORT"}, " 403 "},
      {"/page", {}, " 404 "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    for (std::string h : c.headers) {
      if (auto at = h.find("PORT"); at != std::string::npos) h.replace(at, 4, std::to_string(port));
      headers.push_back(h);
    }
    WebSocketTestClient client;
    bool connected = client.connect(port, c.path, 5000, headers);
    // The client may report a connection only for 101; the status line is checked as well, to tell
    // 403 from 404.
    EXPECT_EQ(connected, std::string(c.status) == " 101 ") << c.path << " " << (headers.empty() ? "" : headers[0]);
    EXPECT_NE(client.handshakeStatusLine().find(c.status), std::string::npos)
        << client.handshakeStatusLine() << " for " << (headers.empty() ? "" : headers[0]);
  }
}

// No value means the handshake is accepted. A key must be 16 bytes in base64: 22 digits and two
// equals signs. The digits hold 132 bits, so the last four must be zero, as in Q but not in R. Any
// other length or a foreign character gives 400, and a version other than 13 gives 426.
TEST(HttpRequestChecks, KeysAndVersionsOfAHandshake) {
  struct Case {
    const char* key;
    const char* version;
    std::optional<int> refusal;
  };
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "13", std::nullopt},
      {"dGhlIHNhbXBsZSBub25jZR==", "13", 400},  // bits past the 16th byte
      {"dGhlIHNhbXBsZSBub25jZQ", "13", 400},
      {"dGhlIHNhbXBsZSBub25jZQ==AAAA", "13", 400},
      {"", "13", 400},
      {"dGhlIHNhbXBsZSBub25j*Q==", "13", 400},
      {"dGhlIHNhbXBsZSBub25jZQ==", "8", 426},
  };
  for (const auto& c : cases) {
    HttpServerRequest request;
    request.headers = {{"Sec-WebSocket-Key", c.key}, {"Sec-WebSocket-Version", c.version}};
    EXPECT_EQ(http::handshakeRefusal(request), c.refusal) << c.key << " " << c.version;
  }
}

class WebSocketStrictnessTest : public HttpProtocolStrictnessTest {};

TEST_F(WebSocketStrictnessTest, FramesTheProtocolForbidsEndTheConnectionWithTheRightStatus) {
  // Builds a close payload: the status in two bytes, high byte first, then the reason. 1000
  // becomes 03 e8.
  auto closeFrame = [](int status, const std::string& reason = {}) {
    std::string p;
    p += static_cast<char>((status >> 8) & 0xff);
    p += static_cast<char>(status & 0xff);
    return p + reason;
  };
  struct Case {
    const char* name;
    std::vector<WebSocketTestClient::Frame> frames;
    int closeStatus;
  };
  // Each frame is opcode, final flag and payload; 0x40 sets a reserved bit beside the opcode. A
  // control frame may carry 125 bytes, so 126 is the first length too long. Close statuses are
  // tried at the edges: 999 and 5000 are refused, 3000 and 4999 are accepted and come back
  // unchanged, and a close without a status is answered with 1000.
  const Case cases[] = {
      {"reserved bit", {{0x1 | 0x40, true, "x"}}, 1002},
      {"unknown opcode", {{0x3, true, "x"}}, 1002},
      {"fragmented ping", {{0x9, false, "a"}}, 1002},
      {"long ping", {{0x9, true, std::string(126, 'p')}}, 1002},
      {"continuation first", {{0x0, true, "x"}}, 1002},
      {"invalid UTF-8", {{0x1, true, "ok \xc3\x28"}}, 1007},
      {"surrogate in UTF-8", {{0x1, true, "\xed\xa0\x80"}}, 1007},
      {"overlong UTF-8", {{0x1, true, "\xc0\xaf"}}, 1007},
      {"cut UTF-8 at the end", {{0x1, false, "a"}, {0x0, true, "\xe2\x82"}}, 1007},
      {"one-byte close", {{0x8, true, "\x03"}}, 1002},
      {"close reason not UTF-8", {{0x8, true, closeFrame(1000, "\xff")}}, 1002},
      {"close 0", {{0x8, true, closeFrame(0)}}, 1002},
      {"close 999", {{0x8, true, closeFrame(999)}}, 1002},
      {"close 1004", {{0x8, true, closeFrame(1004)}}, 1002},
      {"close 1005", {{0x8, true, closeFrame(1005)}}, 1002},
      {"close 1006", {{0x8, true, closeFrame(1006)}}, 1002},
      {"close 1015", {{0x8, true, closeFrame(1015)}}, 1002},
      {"close 5000", {{0x8, true, closeFrame(5000)}}, 1002},
      {"close 1000", {{0x8, true, closeFrame(1000, "bye")}}, 1000},
      {"close 1001", {{0x8, true, closeFrame(1001)}}, 1001},
      {"close 3000", {{0x8, true, closeFrame(3000)}}, 3000},
      {"close 4999", {{0x8, true, closeFrame(4999)}}, 4999},
      {"close without status", {{0x8, true, ""}}, 1000},
  };
  for (const auto& c : cases) {
    // Every case ends its connection, so each one needs a new client.
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(port, "/ws/")) << c.name;
    for (const auto& f : c.frames) ASSERT_TRUE(client.sendFrame(f.opcode, f.payload, f.fin)) << c.name;
    EXPECT_EQ(client.waitClosed(), c.closeStatus) << c.name;
  }
}

TEST_F(WebSocketStrictnessTest, ValidUtf8SplitAcrossFragmentsAndPingsBetweenThemPass) {
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port, "/ws/"));
  // The two bytes of one character are split between the fragments, so the check has to carry its
  // state from one to the next and not judge the first on its own.
  ASSERT_TRUE(client.sendFrame(0x1, "caf\xc3", false));
  ASSERT_TRUE(client.sendFrame(0x9, "p"));
  ASSERT_TRUE(client.sendFrame(0x0, "\xa9 \xf0\x9f\x8e\xb5", true));
  // The pong comes before the text, since the ping is answered at once while the message is
  // complete only with its last fragment.
  auto pong = client.receiveFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(client.receiveText(), "caf\xc3\xa9 \xf0\x9f\x8e\xb5");
}

}  // namespace
}  // namespace brelvox
