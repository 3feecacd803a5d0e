#pragma once
// The program's relay link as a user has it: "wss://" + relayHost + "/channel/", through a TLS front
// whose certificate a test authority signed, to a relay on this machine. The authority is trusted
// through the platform's certificate folder, not through anything the program was told: Qt 6.4 reads
// no certificate variable (SSL_CERT_FILE, SSL_CERT_DIR), so the program runs in a mount namespace of
// its own whose /etc/ssl/certs holds the test authority alone.

#include <unistd.h>

#include <string>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/json/JsonFile.h"
#include "support/Wait.h"

namespace brelvox::test {

inline bool runTool(const QString& program, const QStringList& arguments) {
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
           runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", caCert, "-days",
                               "2", "-subj", "/CN=Brelvox Test Authority"}) &&
           runTool("openssl",
                   {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"}) &&
           runTool("openssl", {"x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
                               cert, "-days", "2", "-extfile", ext});
  }
  // A certificate folder as the platform keeps one: the authority under its hash name.
  bool makeStore(const QString& folder) const {
    return QDir().mkpath(folder) && QFile::copy(caCert, folder + "/test-authority.pem") &&
           runTool("openssl", {"rehash", folder});
  }
  QString caCert, cert, key;
  bool made = false;
};

inline bool canMountPrivately() {
  return ::geteuid() == 0 && runTool("unshare", {"-m", "--propagation", "private", "true"});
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

// The program with the relay link on, reaching the relay through front and trusting the authority of
// the certificate folder store alone. Its standard error and output come merged.
class ProgramOnRelay {
 public:
  ProgramOnRelay(const QTemporaryDir& home, const QString& store, const TlsFront& front,
                 const QProcessEnvironment& extra = {}) {
    const std::string relayHost = "127.0.0.1:" + std::to_string(front.port());
    saved_ = saveJSONObject(home.filePath(".brelvox-settings.json").toStdString(),
                            Json{{"zephlink", true}, {"relayHost", relayHost}, {"webServer", false},
                                 {"ombrixProtocol", false}, {"player", "mpd"}, {"mpdHost", "127.0.0.1"},
                                 {"mpdPort", 9}});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("BRELVOX_OS_NAME", "linux");
    for (const auto& name : extra.keys()) env.insert(name, extra.value(name));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // exec keeps the pid, so a signal to it reaches the program itself.
    process_.start("unshare", {"-m", "--propagation", "private", "sh", "-c",
                               "mount --bind \"$0\" /etc/ssl/certs && exec \"$1\"", store, BRELVOX_EXECUTABLE});
  }
  bool started() const { return saved_; }
  pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
  const std::string& output() { return printed_ += process_.readAll().toStdString(); }
  bool endWith(int signal) {
    ::kill(pid(), signal);
    return process_.waitForFinished(15000);
  }
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }

 private:
  bool saved_ = false;
  QProcess process_;
  std::string printed_;
};

}  // namespace brelvox::test
