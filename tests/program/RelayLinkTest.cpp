// The program's relay link as a user has it: "wss://" + relayHost + "/channel/", through a TLS front
// whose certificate a test authority signed, to the test relay. The authority is trusted through the
// platform's certificate folder, not through anything the program was told: Qt 6.4 reads no
// certificate variable (SSL_CERT_FILE, SSL_CERT_DIR), so the program runs in a mount namespace of its
// own whose /etc/ssl/certs holds the test authority alone.
#include <csignal>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/json/JsonFile.h"
#include "support/RelayProcess.h"
#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/server/RelayPeer.h"

namespace brelvox::test {
namespace {

using zephlink::ZephlinkMessage;
using zephlink::test::RelayPeer;
using zephlink::test::RelayProcess;

bool run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A test authority and a certificate it signed for 127.0.0.1.
struct TestAuthority {
  explicit TestAuthority(const QDir& dir)
      : caCert(dir.filePath("ca.pem")), cert(dir.filePath("relay.pem")), key(dir.filePath("relay.key")) {
    const QString caKey = dir.filePath("ca.key"), request = dir.filePath("relay.csr"), ext = dir.filePath("ext.cnf");
    QFile extensions(ext);
    made = extensions.open(QIODevice::WriteOnly) && extensions.write("subjectAltName=IP:127.0.0.1\n") > 0;
    extensions.close();
    made = made &&
           run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", caCert, "-days", "2",
                           "-subj", "/CN=Brelvox Test Authority"}) &&
           run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"}) &&
           run("openssl", {"x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out", cert,
                           "-days", "2", "-extfile", ext});
  }
  // A certificate folder as the platform keeps one: the authority under its hash name.
  bool makeStore(const QString& folder) const {
    return QDir().mkpath(folder) && QFile::copy(caCert, folder + "/test-authority.pem") &&
           run("openssl", {"rehash", folder});
  }
  QString caCert, cert, key;
  bool made = false;
};

bool canMountPrivately() {
  return ::geteuid() == 0 && run("unshare", {"-m", "--propagation", "private", "true"});
}

class TlsFront {
 public:
  TlsFront(const TestAuthority& authority, int target) {
    process_.start("python3", {QString(BRELVOX_SOURCE_DIR) + "/tests/program/tls_front.py", authority.cert, authority.key,
                               QString::number(target)});
    waitFor([&] {
      out_ += process_.readAllStandardOutput().toStdString();
      auto at = out_.find("TLS-PORT ");
      if (at == std::string::npos || out_.find('\n', at) == std::string::npos) return false;
      port_ = std::stoi(out_.substr(at + 9));
      return true;
    }, 10000);
  }
  ~TlsFront() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  int port() const { return port_; }

 private:
  QProcess process_;
  std::string out_;
  int port_ = 0;
};

// The relay channel the program joined ("brelvox-" + its MAC text), read from the relay's API.
std::string programChannel(int relayPort) {
  auto reply = rawGet(relayPort, "/api/channels/");
  auto channels = json::parse(reply.body);
  if (!channels || !channels->contains("channels")) return {};
  for (auto it = (*channels)["channels"].begin(); it != (*channels)["channels"].end(); ++it)
    if (it.key().rfind("brelvox-", 0) == 0 && it->value("memberCount", 0) > 0) return it.key();
  return {};
}

TEST(ProgramRelayLink, TheProgramJoinsTheRelayOverVerifiedTlsAndAnswersItsMembers) {
  if (!canMountPrivately()) GTEST_SKIP() << "needs root for a certificate folder of its own";
  QTemporaryDir home;
  TestAuthority authority{QDir(home.path())};
  ASSERT_TRUE(authority.made);
  const QString store = home.filePath("certs");
  ASSERT_TRUE(authority.makeStore(store));
  RelayProcess relay(0, ZEPHLINK_TESTS_EXECUTABLE);
  ASSERT_TRUE(relay.started());
  TlsFront front(authority, relay.port());
  ASSERT_GT(front.port(), 0);

  const std::string relayHost = "127.0.0.1:" + std::to_string(front.port());
  ASSERT_TRUE(saveJSONObject(home.filePath(".brelvox-settings.json").toStdString(),
                             Json{{"zephlink", true}, {"relayHost", relayHost}, {"webServer", false},
                                  {"ombrixProtocol", false}, {"player", "mpd"}, {"mpdHost", "127.0.0.1"},
                                  {"mpdPort", 9}}));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("BRELVOX_OS_NAME", "linux");
  QProcess program;
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  // exec keeps the pid, so the signal below reaches the program itself.
  program.start("unshare", {"-m", "--propagation", "private", "sh", "-c",
                            "mount --bind \"$0\" /etc/ssl/certs && exec \"$1\"", store, BRELVOX_EXECUTABLE});
  std::string printed;
  auto output = [&] { return printed += program.readAll().toStdString(); };

  std::string channel;
  ASSERT_TRUE(waitFor([&] { return !(channel = programChannel(relay.port())).empty(); }, 20000)) << output();

  // A member of that channel is welcomed by the program, which is the channel's collector.
  RelayPeer member;
  ASSERT_TRUE(member.connect(relay.port()));
  ASSERT_TRUE(member.handshake(channel, Json{{"description", "test remote"}}));
  auto program_ = member.next([](const ZephlinkMessage& m) {
    return m.isType("ConnectionStatus") && m.optMetaField("connected") && m.findMeta("properties") &&
           (*m.findMeta("properties")).value("description", "") == "Brelvox";
  });
  ASSERT_TRUE(program_) << output();
  auto welcome = member.next([&](const ZephlinkMessage& m) { return m.getSourceId() == program_->getSourceId() &&
                                                                    !m.isType("ConnectionStatus"); }, 10000);
  ASSERT_TRUE(welcome) << output();
  EXPECT_EQ(welcome->getTargetId(), member.id());
  auto status = json::parse(rawGet(relay.port(), "/api/channel/" + channel).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["collector"], *program_->getSourceId());

  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(15000)) << output();
  EXPECT_EQ(program.exitCode(), 0) << output();
  member.close();
  relay.stop();
}

}  // namespace
}  // namespace brelvox::test
