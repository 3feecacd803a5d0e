// The whole road: the program as a user runs it, in a real X window, directing a real MPD, with its web
// remote page open in headless Chromium. The window is read from outside through its accessibility
// interface, as a screen reader reads it.
#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include "platform/json/JsonFile.h"
#include "program/AccessibilityBus.h"
#include "program/AnnouncingDaemon.h"
#include "support/ChildProcess.h"
#include "support/MpdServer.h"
#include "support/Wait.h"

namespace brelvox::test {
namespace {

// Every wait allows for a machine whose load is twice its cores; none of them measures speed.
constexpr int kLimitMs = 60000;

// The program, started with its own home and settings, on the given X display and bus.
class Program {
 public:
  Program(const QString& home, const std::string& display, const std::string& bus) : log_(home + "/brelvox.log") {
    auto replaced = [](const std::string& entry) {
      for (const char* key : {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=", "HOME=",
                              "QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=", "WAYLAND_DISPLAY="})
        if (entry.rfind(key, 0) == 0) return true;
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) env.push_back(*e);
    const std::string homeText = home.toStdString();
    env.insert(env.end(), {"HOME=" + homeText, "XDG_RUNTIME_DIR=" + homeText, "DISPLAY=" + display,
                           "QT_QPA_PLATFORM=xcb", "BRELVOX_OS_NAME=linux", "DBUS_SESSION_BUS_ADDRESS=" + bus,
                           // No system bus, so no avahi-daemon: nothing is announced on the network.
                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + homeText + "/no-system-bus"});
    const int logFd = ::open(log_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnOptions options;
    options.environment = &env;
    options.stdoutFd = logFd;
    options.stderrFd = logFd;
    pid_ = spawn({BRELVOX_EXECUTABLE}, options);
    if (logFd >= 0) ::close(logFd);
  }
  ~Program() {
    if (pid_ > 0 && exitCode(0) == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string output() const {
    QFile f(log_);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  }
  // The exit status once it has ended within timeoutMs; -1 when killed by a signal, -2 while running.
  int exitCode(int timeoutMs) {
    if (exited_) return status_;
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs)) return -2;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  QString log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -2;
};

// The web remote page in Chromium, driven by whole-road-page.mjs one command at a time.
class Page {
 public:
  explicit Page(const QString& address) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(BRELVOX_NODE, {BRELVOX_SOURCE_DIR "/tests/web/whole-road-page.mjs", chromium(), address,
                                  BRELVOX_BINARY_DIR "/tests/web-screenshots"});
  }
  // Users' browsers live in different places: a setting first, then PATH.
  static QString chromium() {
    QString set = qEnvironmentVariable("BRELVOX_CHROMIUM");
    if (!set.isEmpty()) return set;
    const QString found = QStandardPaths::findExecutable("chromium");
    return found.isEmpty() ? QStandardPaths::findExecutable("chromium-browser") : found;
  }
  ~Page() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(kLimitMs)) process_.kill();
  }

  // The next answer, or an object with "error"; the driver's own waits end first and say what failed.
  QJsonObject next(int timeoutMs = 2 * kLimitMs) {
    if (!waitFor([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, timeoutMs))
      return {{"error", "no answer from the page driver"}};
    if (!process_.canReadLine()) return {{"error", "the page driver ended"}};
    return QJsonDocument::fromJson(process_.readLine()).object();
  }
  QJsonObject ask(const QJsonObject& command) {
    process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
    return next();
  }

 private:
  QProcess process_;
};

std::string text(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::vector<int> colourOf(const QJsonObject& shown) {
  std::vector<int> rgb;
  for (const auto& v : shown["cover"].toArray()) rgb.push_back(v.toInt());
  return rgb;
}

// A name that is wanted, or that begins with it when wanted ends in a line break.
bool hasName(const std::vector<std::string>& names, const std::string& wanted) {
  const bool prefix = !wanted.empty() && wanted.back() == '\n';
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return prefix ? n.rfind(wanted, 0) == 0 : n == wanted; });
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names)
    if (!n.empty()) out += "[" + n + "] ";
  return out;
}

TEST(WholeRoad, ThePageShowsMpdsSongAndCoverItsNextSkipsInMpdAndTheWindowCountsThePage) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  MpdServer mpd;
  ASSERT_TRUE(mpd.ok()) << mpd.error();
  // Repeat and single keep each song playing until Next, so only Next changes it.
  for (const QStringList& args : {QStringList{"add", MpdServer::kEmbedded}, QStringList{"add", MpdServer::kFolderCover},
                                  QStringList{"repeat", "on"}, QStringList{"single", "on"}, QStringList{"play", "1"}})
    ASSERT_TRUE(mpd.mpc(args)) << args.join(' ').toStdString();
  auto mpdSong = [&] { return mpd.mpc({"current", "-f", "%artist% - %title%"}).value_or("?"); };

  AnnouncingDaemon xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x600x24", "-nolisten", "tcp"}, kLimitMs);
  ASSERT_FALSE(xvfb.announcement().empty()) << "Xvfb does not start";
  AccessibilityBus a11y(home.path());
  ASSERT_TRUE(a11y.ok()) << a11y.error();

  Json settings = {{"player", "mpd"},           {"mpdServer", "127.0.0.1"}, {"mpdPort", mpd.port()},
                   {"ombrixProtocol", false},   {"zephlink", false},        {"webServer", true},
                   {"alwaysOnTop", false}};
  ASSERT_TRUE(saveJSONObject(home.filePath(".brelvox-settings.json").toStdString(), settings));
  Program program(home.path(), ":" + xvfb.announcement(), a11y.address());
  ASSERT_GT(program.pid(), 0);

  std::vector<std::string> names;
  auto windowShows = [&](const std::string& wanted) {
    return waitFor([&] {
      names = a11y.accessibleNames(program.pid());
      return hasName(names, wanted);
    }, kLimitMs);
  };
  ASSERT_TRUE(windowShows(" No Remote Connected!")) << joined(names) << "\n" << program.output();
  ASSERT_EQ(mpdSong(), "Ann Alpha - Sunrise Song\n");
  EXPECT_TRUE(windowShows("Ann Alpha\nSunrise Song\n")) << joined(names);

  Page page("http://127.0.0.1:6123/");
  ASSERT_EQ(text(page.next()), R"({"connected":true})") << program.output();
  QJsonObject shown = page.ask({{"op", "await"}, {"title", "Sunrise Song"}, {"colour", QJsonArray{255, 0, 0}}});
  ASSERT_FALSE(shown.contains("error")) << text(shown);
  EXPECT_EQ(shown["artist"].toString(), "Ann Alpha");
  EXPECT_THAT(shown["source"].toString().toStdString(), ::testing::EndsWith(" - mpd"));
  EXPECT_THAT(colourOf(shown), ::testing::ElementsAre(255, 0, 0)) << "the embedded red picture";
  EXPECT_TRUE(windowShows(" +1 WebSocket")) << joined(names);

  EXPECT_EQ(text(page.ask({{"op", "click"}, {"cmd", "next"}})), R"({"clicked":"next"})");
  EXPECT_TRUE(waitFor([&] { return mpdSong() == "Ben Beta - Moonlight Song\n"; }, kLimitMs)) << mpdSong();
  // The next song's cover comes from its folder, after the song's first state: the page follows it.
  shown = page.ask({{"op", "await"}, {"title", "Moonlight Song"}, {"colour", QJsonArray{0, 0, 255}}});
  ASSERT_FALSE(shown.contains("error")) << text(shown);
  EXPECT_EQ(shown["artist"].toString(), "Ben Beta");
  EXPECT_TRUE(windowShows("Ben Beta\nMoonlight Song\n")) << joined(names);
  page.ask({{"op", "screenshot"}, {"name", "whole-road.png"}});

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.exitCode(kLimitMs), 0) << program.output();
}

}  // namespace
}  // namespace brelvox::test
