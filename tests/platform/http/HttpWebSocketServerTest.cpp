/*
 * Checks the websocket side of the HTTP server, from a single conversation up to hundreds of
 * clients that come and go. A recorder supplies the callbacks of the mount, logs each one as a
 * short string and keeps the list of open sessions. Tests drive real clients and compare what
 * those receive with the recorded events and the server's own counts. Callbacks run apart from the
 * test thread, so the recorder's data is shared under a mutex and tests wait for an event wherever
 * no reply already proves that it happened. The last test also compares threads and memory before
 * and after many connections.
 */
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/HttpServer.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using test::waitFor;
using test::WebSocketTestClient;

// Records every callback of one websocket mount; echoes texts that start with "echo:".
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<WebSocketSessionPtr> sessions;

  void note(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can search it without holding the lock while callbacks go on
  // adding events.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool has(const std::string& e) {
    auto all = snapshot();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  // The copied pointers keep their sessions alive after the lock is released, even if a session
  // closes in the meantime.
  std::vector<WebSocketSessionPtr> open() {
    std::lock_guard lock(mutex);
    return sessions;
  }

  WebSocketHandlers handlers() {
    WebSocketHandlers h;
    h.onConnect = [this](const WebSocketSessionPtr& s) {
      {
        // The inner block releases the mutex before note() takes it again; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lock(mutex);
        sessions.push_back(s);
      }
      note("connect " + s->upgradeRequest().pathInfo.value_or("(none)") + " " +
           s->upgradeRequest().parameter("room").value_or("-"));
    };
    h.onText = [this](const WebSocketSessionPtr& s, const std::string& text) {
      // Records the full length but only the first 20 characters, which keeps the event for a
      // message of a mebibyte short.
      note("text " + std::to_string(text.size()) + " " + text.substr(0, 20));
      if (text.rfind("echo:", 0) == 0) s->send(text.substr(5));
    };
    h.onClose = [this](const WebSocketSessionPtr& s, int status, const std::string&) {
      {
        std::lock_guard lock(mutex);
        // The session leaves the list before the close event is noted, so a test that has seen
        // "close" no longer finds the session in open().
        sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end());
      }
      note("close " + std::to_string(status));
    };
    h.onError = [this](const WebSocketSessionPtr&, const std::string& error) { note("error " + error); };
    return h;
  }
};

class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.mountWebSocket("/ws/*", recorder.handlers());
    server.mount("/*", [](const HttpServerRequest&, HttpServerResponse& r) { r.write("page"); });
    server.start();
    port = server.port();
  }
  void broadcast(const std::string& text) {
    // One shared string serves every recipient, so the text is not built again for each session.
    // The loop runs over a copy of the list, and a callback that needs the recorder's lock is not
    // held up by the sending.
    auto shared = std::make_shared<const std::string>(text);
    for (auto& s : recorder.open()) s->send(shared);
  }

  // Declared before the server and therefore destroyed after it, because the handlers hold a
  // pointer to this recorder.
  Recorder recorder;
  static HttpServerOptions options() {
    HttpServerOptions o{"127.0.0.1", 0};
    o.maxConnectionsPerPeer = 0;  // every test client shares the loopback address
    return o;
  }
  HttpServer server{options()};
  int port = 0;
};

TEST_F(WebSocketServerTest, DeliversConnectTextAndCloseWithTheUpgradeRequest) {
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port, "/ws/lobby?room=blue"));
  // The mount prefix /ws is stripped, which leaves /lobby, and the query of the upgrade request is
  // still available in the callback.
  ASSERT_TRUE(waitFor([&] { return recorder.has("connect /lobby blue"); }));
  ASSERT_TRUE(client.sendText("echo:hello"));
  EXPECT_EQ(client.receiveText(), "hello");
  EXPECT_EQ(client.waitClosed(1200), std::nullopt) << "an idle client stays connected";
  EXPECT_EQ(server.openWebSockets(), 1);
  client.close(1000);
  ASSERT_TRUE(waitFor([&] { return recorder.has("close 1000"); }));
  EXPECT_EQ(server.openWebSockets(), 0);
}

TEST_F(WebSocketServerTest, JoinsFragmentsAnswersPingsAndDropsBinaryMessages) {
  WebSocketTestClient client;
  ASSERT_TRUE(client.connect(port, "/ws/"));
  ASSERT_TRUE(client.sendFrame(0x1, "echo:he", false));
  ASSERT_TRUE(client.sendFrame(0x9, "ping!"));  // control frames may come between fragments
  ASSERT_TRUE(client.sendFrame(0x0, "ll", false));
  ASSERT_TRUE(client.sendFrame(0x0, "o", true));
  // The ping is answered while the text is still incomplete, so the pong arrives ahead of the
  // echo.
  auto pong = client.receiveFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "ping!");
  EXPECT_EQ(client.receiveText(), "hello");
  ASSERT_TRUE(client.sendFrame(0x2, "echo:binary"));
  // The next text received is "after", which shows that the binary message was neither echoed nor
  // a reason to close.
  ASSERT_TRUE(client.sendText("echo:after"));
  EXPECT_EQ(client.receiveText(), "after");
}

TEST_F(WebSocketServerTest, AMessageOverOneMebibyteClosesOnlyItsConnectionWith1009) {
  WebSocketTestClient bystander;
  ASSERT_TRUE(bystander.connect(port, "/ws/"));
  const std::string oneMebibyte(1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(WebSocketTestClient&)> send;
  };
  const Case cases[] = {
      {"one frame", [&](WebSocketTestClient& c) { c.sendText(oneMebibyte + "y"); }},
      {"fragments", [&](WebSocketTestClient& c) {
         // Each fragment is below the limit of 1048576 bytes, but together they make 1400000, so
         // the size has to be counted over the whole message.
         c.sendFrame(0x1, oneMebibyte.substr(0, 700000), false);
         c.sendFrame(0x0, oneMebibyte.substr(0, 700000), true);
       }},
  };
  for (const auto& c : cases) {
    WebSocketTestClient sender;
    ASSERT_TRUE(sender.connect(port, "/ws/")) << c.name;
    c.send(sender);
    EXPECT_EQ(sender.waitClosed(), 1009) << c.name;
  }
  ASSERT_TRUE(waitFor([&] { return recorder.has("close 1009"); }));
  EXPECT_TRUE(recorder.has("error message too big"));
  // Exactly one mebibyte is still a message.
  ASSERT_TRUE(bystander.sendText(oneMebibyte));
  // Messages of one connection are handled in order, so once this echo is back the big text before
  // it has been recorded and can be looked up without waiting.
  ASSERT_TRUE(bystander.sendText("echo:still here"));
  EXPECT_EQ(bystander.receiveText(), "still here");
  EXPECT_TRUE(recorder.has("text 1048576 xxxxxxxxxxxxxxxxxxxx"));
}

TEST_F(WebSocketServerTest, PlainRequestsToTheWebSocketMountAndUpgradesElsewhereAreRefused) {
  EXPECT_EQ(test::rawGet(port, "/ws/").status, 400);
  WebSocketTestClient client;
  EXPECT_FALSE(client.connect(port, "/page"));
  EXPECT_EQ(test::rawGet(port, "/page").body, "page");
}

TEST_F(WebSocketServerTest, StoppingClosesEverySessionAndReportsIt) {
  WebSocketTestClient a, b;
  ASSERT_TRUE(a.connect(port, "/ws/"));
  ASSERT_TRUE(b.connect(port, "/ws/"));
  ASSERT_TRUE(waitFor([&] { return server.openWebSockets() == 2; }));
  // Copies the sessions before the stop, since the recorder drops them as they close and they are
  // still needed below.
  auto sessions = recorder.open();
  server.stop();
  // Read directly after stop(), which therefore has to close the sessions and deliver their
  // callbacks before it returns.
  EXPECT_EQ(server.openWebSockets(), 0);
  EXPECT_TRUE(recorder.open().empty());
  EXPECT_EQ(a.waitClosed(), 1006);
  for (auto& s : sessions) {
    EXPECT_FALSE(s->isOpen());
    // Sending on a closed session is allowed and reports false.
    EXPECT_FALSE(s->send("late"));
  }
  server.start();
  // The same client object connects again to the same port, which the restarted server has to have
  // kept.
  ASSERT_TRUE(a.connect(port, "/ws/"));
  ASSERT_TRUE(a.sendText("echo:again"));
  EXPECT_EQ(a.receiveText(), "again");
}

TEST_F(WebSocketServerTest, TwoHundredClientsAllReceiveEveryMessageInOrder) {
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<WebSocketTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WebSocketTestClient>());
    ASSERT_TRUE(clients.back()->connect(port, "/ws/")) << i;
  }
  ASSERT_TRUE(waitFor([&] { return server.openWebSockets() == kClients; }));
  // All three broadcasts are sent before any client reads, so the messages have to queue up per
  // client and keep their order.
  for (int m = 0; m < 3; ++m) broadcast("{\"message\":" + std::to_string(m) + "}");
  for (int i = 0; i < kClients; ++i)
    for (int m = 0; m < 3; ++m)
      ASSERT_EQ(clients[i]->receiveText(), "{\"message\":" + std::to_string(m) + "}") << "client " << i;
}

// Linux lists one entry per thread in this directory; "." and ".." are skipped. The result is 0 if
// the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  // Reads the first word of each line and, if it is not the wanted key, skips the rest of that
  // line. The value behind VmRSS: is in KiB; without such a line the result is 0.
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

TEST_F(WebSocketServerTest, FiveHundredConnectAndDisconnectCyclesLeaveNothingBehind) {
  auto cycle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      WebSocketTestClient client;
      ASSERT_TRUE(client.connect(port, "/ws/"));
      // Even rounds close with a handshake and odd ones let the client's destructor drop the
      // connection, so both ways of ending are covered.
      if (i % 2 == 0) client.close(1000);  // the others just drop the connection
    }
    ASSERT_TRUE(waitFor([&] { return server.openWebSockets() == 0; }));
  };
  // A warm-up round, so that threads and memory the server sets up on first use are already part
  // of the baseline.
  cycle(50);
  int threadsBefore = threadCount();
  long rssBefore = residentKiB();
  // A broadcaster runs throughout, so sessions come and go while others send to them.
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    while (!stop) {
      broadcast("{\"tick\":1}");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  cycle(500);
  stop = true;
  // Joined before threads are counted, or the broadcaster itself would make the count one too
  // high. It may also hold the last pointers to closed sessions, which are gone once it has ended.
  broadcaster.join();
  EXPECT_EQ(threadCount(), threadsBefore);
  ASSERT_TRUE(waitFor([&] { return WebSocketServerSession::liveCount() == 0; }));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Compared in KiB, so 8 * 1024 is 8 MiB, about 16 KiB for each of the 500 cycles. Under the
  // address or thread sanitizer the check is left out, because their own bookkeeping adds to
  // resident memory.
  EXPECT_LT(residentKiB() - rssBefore, 8 * 1024) << "resident memory grew by more than 8 MiB";
#else
  (void)rssBefore;
#endif
}

}  // namespace
}  // namespace brelvox
