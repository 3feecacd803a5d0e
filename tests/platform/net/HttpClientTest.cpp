// The client against a scripted loopback server: every body is capped after decoding, whatever the
// server announces, and every request ends at its deadline.
#include "platform/net/HttpClient.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MpdFakeServer.h"

namespace brelvox {
namespace {

using test::FakeMpdPeer;
using test::MpdFakeServer;
using testing::HasSubstr;

// Reads the request's head, then sends the answer.
MpdFakeServer::Script answering(std::string answer) {
  return [answer = std::move(answer)](FakeMpdPeer& peer) {
    while (auto line = peer.readLine()) {
      if (line->empty() || *line == "\r") break;
    }
    peer.send(answer);
  };
}

// A deflate body: the zlib stream of Qt's compressed form, without its four-byte length.
std::string deflated(const std::string& text) {
  const QByteArray packed = qCompress(QByteArray::fromStdString(text), 9);
  return packed.mid(4).toStdString();
}

std::string url(const MpdFakeServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()) + "/x"; }

TEST(HttpClient, BodiesOverTheCapAreRefusedHoweverTheyCome) {
  const std::string big(5000, 'b');
  const std::string packed = deflated(std::string(200'000, 'z'));
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
      {"small on the wire, large decoded",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " + std::to_string(packed.size()) +
           "\r\n\r\n" + packed},
  };
  for (const auto& c : cases) {
    MpdFakeServer server({answering(c.answer)});
    auto response = HttpClient(10'000, 4096).get(url(server));
    EXPECT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error, "the answer is longer than 4096 bytes") << c.name;
    EXPECT_TRUE(response.body.empty()) << c.name;
  }
  MpdFakeServer server({answering("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                  std::to_string(deflated("small").size()) + "\r\n\r\n" + deflated("small"))});
  auto response = HttpClient(10'000, 4096).get(url(server));
  EXPECT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "small");
}

TEST(HttpClient, EndlessHeadersAreRefused) {
  std::string answer = "HTTP/1.1 200 OK\r\n";
  while (answer.size() < HttpClient::kMaxHeaderBytes + 1000) answer += "X-Filler: " + std::string(100, 'h') + "\r\n";
  MpdFakeServer server({answering(answer + "Content-Length: 0\r\n\r\n")});
  auto response = HttpClient(10'000).get(url(server));
  EXPECT_THAT(response.error, HasSubstr("headers are longer than"));
  EXPECT_TRUE(response.headers.empty());
}

TEST(HttpClient, AServerThatNeverAnswersEndsAtTheDeadline) {
  MpdFakeServer server({[](FakeMpdPeer& peer) {
    peer.readLine();
    peer.stall();
  }});
  auto response = HttpClient(300).get(url(server));
  EXPECT_FALSE(response.ok());
  EXPECT_THAT(response.error, HasSubstr("Timeout"));
}

}  // namespace
}  // namespace brelvox
