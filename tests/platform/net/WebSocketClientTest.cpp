/*
 * Tests WebSocketClient against servers running in the same process: an echoing one, one that
 * never answers the upgrade, and a TLS one with certificates made on the spot. An Events object
 * collects the callbacks of one connection, which arrive on the client's thread, and lets the test
 * thread wait for them. The tests settle which thread callbacks run on, that an open connection
 * ends with exactly one final callback, and that a failed connect throws without calling back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <set>
#include <optional>
#include <functional>

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include "platform/http/HttpServer.h"
#include "platform/net/WebSocketClient.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {
namespace {

using namespace std::chrono_literals;

// What reached one connection's callbacks, and on which thread.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  std::vector<std::string> texts;
  // Threads seen by note(). More than one entry means the callbacks were not confined to a single
  // thread.
  std::set<std::thread::id> threads;

  void note(std::string event, std::string text = {}) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      // An empty text message is still a message and is recorded, while other events carry no
      // text. The test of event has to come before event is moved into the log.
      if (!text.empty() || event == "text") texts.push_back(std::move(text));
      log.push_back(std::move(event));
    }
    changed.notify_all();
  }
  // The condition runs with mutex held, so it may read log and texts directly. It must not call
  // events(), which would lock the same mutex again.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
  bool waitForEvent(const std::string& prefix) {
    return waitFor([&] {
      // rfind from position 0 matches at the start only, so "close" finds "close 1006
      // Disconnected".
      for (const auto& e : log)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return log;
  }

  // The callbacks keep a pointer to this object, so it has to outlive the last callback of the
  // connection it is given to.
  WebSocketClientHandlers handlers() {
    WebSocketClientHandlers h;
    h.onConnect = [this](const WebSocketConnectionPtr&) { note("connect"); };
    h.onText = [this](const WebSocketConnectionPtr&, const std::string& text) { note("text", text); };
    h.onClose = [this](const WebSocketConnectionPtr&, int code, const std::string& reason) {
      note("close " + std::to_string(code) + " " + reason);
    };
    h.onError = [this](const WebSocketConnectionPtr&, const std::string& error) { note("error " + error); };
    return h;
  }
};

// A server on 127.0.0.1 that echoes texts; "close:<code>" makes it close the connection with that code.
struct EchoServer {
  // Port 0 lets the system choose, so url() is right only after start().
  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  std::atomic<int> closes{0};

  EchoServer() {
    WebSocketHandlers h;
    h.onText = [](const WebSocketSessionPtr& s, const std::string& text) {
      // "close:4001" is cut after its 6-character prefix, and the server closes with 4001 and the
      // reason "bye". The text "quiet" gets no answer, and other texts are sent back.
      if (text.rfind("close:", 0) == 0)
        s->close(std::stoi(text.substr(6)), "bye");
      else if (text != "quiet")
        s->send(text);
    };
    h.onClose = [this](const WebSocketSessionPtr&, int, const std::string&) { ++closes; };
    server.mountWebSocket("/echo", h);
    server.start();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/echo"; }
};

// A port that accepts TCP connections and never answers the upgrade.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    // Nothing here calls accept: the system completes the TCP handshake for queued connections by
    // itself. A client therefore connects and then waits for an upgrade answer that never comes.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

int freePort() {
  SilentListener listener;
  return listener.port;  // closed again: nothing listens there afterwards
}

TEST(WebSocketClient, CallbacksRunOnTheClientThreadAndTextsKeepTheirOrderPerSender) {
  EchoServer server;
  Events events;
  WebSocketClient client;
  client.start();
  auto connection = client.connect(server.url(), events.handlers());
  ASSERT_TRUE(connection->isOpen());
  EXPECT_EQ(connection->peerAddress(), "127.0.0.1");
  EXPECT_EQ(events.events().front(), "connect");  // onConnect ran before connect() returned
  EXPECT_EQ(client.openConnections(), 1);

  // 4 threads with 50 texts each make 200 echoes to wait for.
  constexpr int kSenders = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      // "2:17" is text 17 of sender 2, counted from 0.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(connection->send(std::to_string(s) + ":" + std::to_string(i)));
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(events.waitFor([&] { return events.texts.size() == kSenders * kEach; }));

  // Holds the number expected next from each sender. The senders may be interleaved in any way, so
  // the order is checked within one sender only.
  std::vector<int> next(kSenders, 0);
  // The client is still running, so the recorded data is read under the lock.
  std::lock_guard lock(events.mutex);
  for (const auto& text : events.texts) {
    int sender = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[sender]++) << text;
  }
  // The onConnect callback is recorded too, so it must come on the same thread as the texts.
  ASSERT_EQ(events.threads.size(), 1u);
  EXPECT_NE(*events.threads.begin(), std::this_thread::get_id());
}

TEST(WebSocketClient, EachEndingGivesExactlyOneFinalCallback) {
  struct Case {
    const char* name;
    std::function<void(const WebSocketConnectionPtr&)> end;
    std::string expected;
  };
  // The expected text is a beginning, not the whole event: for the client's own close the code is
  // fixed and the reason is left open.
  std::vector<Case> cases = {
      {"server closes", [](const WebSocketConnectionPtr& c) { c->send("close:4001"); }, "close 4001 bye"},
      {"client closes", [](const WebSocketConnectionPtr& c) { c->close(1000, "done"); }, "close 1000"},
      {"client drops", [](const WebSocketConnectionPtr& c) { c->disconnect(); }, "close 1006 Disconnected"},
  };
  EchoServer server;
  WebSocketClient client;
  client.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case. Its connection has had its final callback before the
    // recorder goes out of scope.
    Events events;
    auto connection = client.connect(server.url(), events.handlers());
    c.end(connection);
    ASSERT_TRUE(events.waitForEvent("close") || events.waitForEvent("error"));
    std::this_thread::sleep_for(50ms);  // room for a wrong second callback to show
    auto log = events.events();
    // "connect" plus one ending. An error followed by a close would make three.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].substr(0, c.expected.size()), c.expected);
    EXPECT_FALSE(connection->isOpen());
    // Sending on an ended connection reports false and does not throw.
    EXPECT_FALSE(connection->send("late"));
  }
  EXPECT_EQ(client.openConnections(), 0);
}

TEST(WebSocketClient, FailedConnectThrowsAndMakesNoCallback) {
  SilentListener silent;
  WebSocketClientOptions options;
  // Keeps the case with the silent server short, as that connect can end only by its time-out.
  options.connectTimeoutMs = 300;
  WebSocketClient client(options);
  client.start();
  // A port where nothing listens, a server that never answers, a wrong scheme and a text that is
  // no address: they fail at different stages but must look the same to the caller.
  for (const std::string& url : {std::string("ws://127.0.0.1:") + std::to_string(freePort()) + "/",
                                 std::string("ws://127.0.0.1:") + std::to_string(silent.port) + "/",
                                 std::string("http://127.0.0.1/"), std::string("not an address")}) {
    SCOPED_TRACE(url);
    Events events;
    EXPECT_THROW(client.connect(url, events.handlers()), WebSocketClientError);
    EXPECT_TRUE(events.events().empty());
  }
  EXPECT_EQ(client.openConnections(), 0);
  // This client was never started, so connect() has no thread to work with and must throw at once.
  WebSocketClient stopped;
  Events events;
  EXPECT_THROW(stopped.connect("ws://127.0.0.1:1/", events.handlers()), WebSocketClientError);
}

TEST(WebSocketClient, IdleTimeOutEndsOnlyAQuietConnection) {
  EchoServer server;
  WebSocketClientOptions options;
  options.idleTimeoutMs = 400;
  Events quiet, busy;
  WebSocketClient client(options);
  client.start();
  auto quietConnection = client.connect(server.url(), quiet.handlers());
  auto busyConnection = client.connect(server.url(), busy.handlers());
  std::atomic<bool> done{false};
  std::thread talker([&] {
    while (!done) {
      // A text every 100 ms, echoed by the server, keeps the busy connection well inside the 400
      // ms limit.
      busyConnection->send("tick");
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(quiet.waitForEvent("error Idle timeout expired: 400 ms"));
  EXPECT_TRUE(busyConnection->isOpen());
  // Once the talker falls silent, the same limit must end the busy connection too. This shows that
  // traffic postpones the time-out and does not switch it off.
  done = true;
  talker.join();
  EXPECT_TRUE(busy.waitForEvent("error Idle timeout expired"));
}

TEST(WebSocketClient, StopEndsConnectionsAndWaitingConnectsThenJoins) {
  EchoServer server;
  SilentListener silent;
  WebSocketClient client;
  client.start();
  Events open, pending;
  auto connection = client.connect(server.url(), open.handlers());
  std::atomic<bool> threw{false};
  std::thread waiting([&] {
    try {
      client.connect("ws://127.0.0.1:" + std::to_string(silent.port) + "/", pending.handlers());
    } catch (const WebSocketClientError&) {
      threw = true;
    }
  });
  // Gives the other thread time to get into connect(), so that stop() meets an attempt that is
  // already waiting.
  std::this_thread::sleep_for(100ms);
  client.stop();
  // Returns only if stop() ended the waiting connect. The recorders are declared after the client,
  // so it also matters that no callback can come later.
  waiting.join();
  EXPECT_TRUE(threw);
  EXPECT_FALSE(client.isRunning());
  // Read right after stop() without a wait, so the final callback must have been delivered by the
  // time stop() returns.
  EXPECT_EQ(open.events(), (std::vector<std::string>{"connect", "close 1001 Client stopped"}));
  EXPECT_TRUE(pending.events().empty());
  EXPECT_FALSE(connection->send("after stop"));
  connection->close();  // nothing to do, no crash

  client.start();  // a stopped client starts again
  Events again;
  EXPECT_TRUE(client.connect(server.url(), again.handlers())->isOpen());
  client.stop();
}

// A wss echo server with a certificate made for this test; runs on a thread of its own.
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& certificatePem, const std::string& keyPem) {
    // The thread has to run before the blocking call below, which waits for it to carry out the
    // work.
    thread_.start();
    callBlocking(
        &anchor_, [&] {
          // Created on the server's thread because Qt sockets have to be used on the thread they
          // belong to. Capturing the constructor's arguments by reference works since the caller
          // blocks until the lambda is done.
          server_ = new QWebSocketServer("tls-test", QWebSocketServer::SecureMode);
          QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
          tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(certificatePem)));
          tls.setPrivateKey(QSslKey(QByteArray::fromStdString(keyPem), QSsl::Rsa));
          // The server asks for no client certificate, so whether a connection opens is decided by
          // the client's checks.
          tls.setPeerVerifyMode(QSslSocket::VerifyNone);
          server_->setSslConfiguration(tls);
          QObject::connect(server_, &QWebSocketServer::newConnection, server_, [this] {
            // One signal may stand for several waiting connections, hence the loop until none is
            // left.
            while (QWebSocket* socket = server_->nextPendingConnection()) {
              // Ties the socket's life to the server, so deleting server_ deletes the sockets as
              // well.
              socket->setParent(server_);
              QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                               [socket](const QString& text) { socket->sendTextMessage(text); });
            }
          });
          server_->listen(QHostAddress::LocalHost, 0);
          // Written on the server's thread and read through port() after the blocking call has
          // returned, so no lock is needed.
          port_ = server_->serverPort();
        });
  }
  ~TlsEchoServer() {
    // The server is deleted on its own thread, and this has to come before quit(): afterwards no
    // event loop would be left to run the call.
    callBlocking(&anchor_, [this] { delete server_; });
    thread_.quit();
    thread_.wait();
  }
  int port() const { return port_; }

 private:
  // An object living on the server's thread, which gives callBlocking() a target there.
  struct Anchor : QObject {
    explicit Anchor(QThread* t) { moveToThread(t); }
  };
  QThread thread_;
  // Declared after thread_, whose address it takes, and so destroyed before it.
  Anchor anchor_{&thread_};
  QWebSocketServer* server_ = nullptr;
  int port_ = 0;
};

struct Certificate {
  std::string certificate, key;
};

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed certificate for the given subject alternative name, made with the openssl tool.
std::optional<Certificate> makeCertificate(const std::string& altName) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("wsclient-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  QProcess openssl;
  // With -nodes the key is written without a passphrase, so the server can load it as it is.
  openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=relay-test",
                            "-addext", QString::fromStdString("subjectAltName=" + altName), "-keyout",
                            QString::fromStdString((folder / "key.pem").string()), "-out",
                            QString::fromStdString((folder / "cert.pem").string())});
  // A missing tool, a run longer than 20 seconds and a non-zero exit code all lead to an empty
  // result.
  bool made = openssl.waitForFinished(20000) && openssl.exitCode() == 0;
  std::optional<Certificate> result;
  // The files are read into memory here, before the folder is removed.
  if (made) result = Certificate{readText(folder / "cert.pem"), readText(folder / "key.pem")};
  std::filesystem::remove_all(folder);
  return result;
}

TEST(WebSocketClient, SecureConnectionsVerifyTheServerCertificateAndHostName) {
  auto forLoopback = makeCertificate("IP:127.0.0.1");
  // Names ending in .invalid are reserved and never belong to a real host, so this certificate
  // cannot match the address used below.
  auto forOtherName = makeCertificate("DNS:relay.invalid");
  if (!forLoopback || !forOtherName) GTEST_SKIP() << "the openssl tool is not available";

  struct Case {
    const char* name;
    // A reference to one of the certificates above, which live until the end of the test.
    const Certificate& served;
    bool trusted;
    bool opens;
  };
  std::vector<Case> cases = {
      {"trusted certificate for the address", *forLoopback, true, true},
      {"self-signed and not trusted", *forLoopback, false, false},
      {"trusted but for another host name", *forOtherName, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so the client is destroyed while its server still runs.
    TlsEchoServer server(c.served.certificate, c.served.key);
    Events events;
    WebSocketClientOptions options;
    options.connectTimeoutMs = 5000;
    // A self-signed certificate is its own issuer, so adding it as an authority is enough to make
    // it trusted.
    if (c.trusted) options.extraCaCertificatesPem.push_back(c.served.certificate);
    WebSocketClient client(options);
    client.start();
    std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    if (!c.opens) {
      try {
        client.connect(url, events.handlers());
        ADD_FAILURE() << "connected";
      } catch (const WebSocketClientError& e) {
        // The word "TLS" shows that the connection failed over the certificate and not through a
        // time-out or a refused port.
        EXPECT_NE(std::string(e.what()).find("TLS"), std::string::npos) << e.what();
      }
      EXPECT_TRUE(events.events().empty());
      continue;
    }
    auto connection = client.connect(url, events.handlers());
    connection->send("over tls");
    // A text that comes back proves that data passes in both directions, which an open connection
    // alone would not.
    EXPECT_TRUE(events.waitFor([&] { return !events.texts.empty(); }));
    EXPECT_EQ(events.texts, std::vector<std::string>{"over tls"});
  }
}

}  // namespace
}  // namespace brelvox
