#include "support/MpdServer.h"

#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brelvox::test {

namespace {

std::vector<std::string> wordsOf(const QString& program, const QStringList& args) {
  std::vector<std::string> words{program.toStdString()};
  for (const QString& arg : args) words.push_back(arg.toStdString());
  return words;
}

// Runs a program to its end; its standard output, or nullopt when it failed.
std::optional<std::string> runCapturing(const QString& program, const QStringList& args) {
  // The qualified name reaches the function that takes a list of words; without it the lookup
  // would stop at this wrapper.
  return test::runCapturing(wordsOf(program, args), {}, true);
}

// Runs a tool to its end; the failure text, or empty on success.
std::string runTool(const QString& program, const QStringList& args) {
  return runCapturing(program, args) ? std::string() : program.toStdString() + " failed";
}

// Binds to port 0 so that the system picks a port, reads it back and releases it. The port is
// therefore free only at that moment, not reserved. Returns 0 when a socket call fails.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// True when something on 127.0.0.1:port sends a line beginning "OK MPD".
bool greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[16] = {};
    // poll limits the wait for the first byte to two seconds. MSG_WAITALL then collects all six
    // bytes even if they arrive in pieces, where a plain recv could return just "OK".
    ok = ::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, 6, MSG_WAITALL) == 6 && std::string(buf, 6) == "OK MPD";
  }
  ::close(fd);
  return ok;
}

// A PNG of random pixels, which does not compress, of about the given size.
bool writeNoisePng(const QString& path, int bytes) {
  // A pixel takes 3 bytes, so 3,000,000 bytes give a side of 1000. Fewer than 3 bytes give side 0,
  // an empty image that cannot be saved, and the function returns false.
  const int side = static_cast<int>(std::sqrt(bytes / 3.0));
  QImage image(side, side, QImage::Format_RGB888);
  // The fixed seed gives the same pixels in each run.
  std::mt19937 random(42);
  for (int y = 0; y < side; ++y) {
    // QImage may pad its rows, so each row is fetched by itself instead of treating the pixels as
    // one block.
    uchar* row = image.scanLine(y);
    for (int x = 0; x < side * 3; ++x) row[x] = static_cast<uchar>(random());
  }
  return image.save(path, "PNG");
}

}  // namespace

const std::vector<MpdServer::Song>& MpdServer::songs() {
  static const std::vector<Song> all = {
      {kEmbedded, "Ann Alpha", "Sunrise Song"},
      {kFolderCover, "Ben Beta", "Moonlight Song"},
      {kNoCover, "Gil Gamma", "Silence"},
      {"gamma/daylight.flac", "Zoë Delta", "Daylight Song"},
  };
  return all;
}

MpdServer::MpdServer() : MpdServer(Options{}) {}

MpdServer::MpdServer(Options options) : options_(std::move(options)), dir_(std::make_unique<QTemporaryDir>()) {
  if (!dir_->isValid()) {
    error_ = "no temporary folder";
    return;
  }
  if (!makeMusic()) return;
  // Another process may take the free port before mpd binds it; then mpd exits and a new port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    if (writeConfig() && start()) break;
  }
  if (!ok()) return;
  // --wait holds mpc until the update is done, so the songs are in the database when the
  // constructor returns. The configuration turns auto_update off, so nothing else fills it.
  QStringList update{"update", "--wait"};
  if (!mpc(update)) error_ = "mpc update failed";
}

std::string MpdServer::bigPictureFile(int index) {
  return index == 0 ? std::string(kBigPicture) : "bench/big" + std::to_string(index + 1) + ".flac";
}

MpdServer::~MpdServer() {
  if (!running()) return;
  thaw();
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill();
}

bool MpdServer::makeMusic() {
  const QString root = dir_->path();
  const QString music = root + "/music";
  for (const char* folder : {"alpha", "beta", "gamma", "bench"}) QDir().mkpath(music + "/" + folder);
  QDir().mkpath(root + "/playlists");
  const QString tone = root + "/tone.wav";
  const QString red = root + "/red.png";
  struct Step {
    QString program;
    QStringList args;
  };
  std::vector<Step> steps = {
      // 44.1 kHz stereo: at low rates this mpd answers a skip during playback only after seconds.
      {"sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "trim", "0", "10"}},
      {"convert", {"-size", "1000x500", "xc:red", red}},
      {"convert", {"-size", "300x300", "xc:green", music + "/alpha/cover.png"}},
      {"convert", {"-size", "300x300", "xc:blue", music + "/beta/cover.png"}},
  };
  for (const Song& song : songs()) {
    QStringList args{"-s", "-f", QString("--tag=ARTIST=") + QString::fromUtf8(song.artist),
                     QString("--tag=TITLE=") + QString::fromUtf8(song.title)};
    if (std::string(song.file) == kEmbedded) args << "--picture=" + red;
    args << "-o" << music + "/" + song.file << tone;
    steps.push_back({"flac", args});
  }
  if (options_.bigPictureBytes > 0) {
    const QString big = root + "/big.png";
    if (!writeNoisePng(big, options_.bigPictureBytes)) {
      error_ = "cannot write the big picture";
      return false;
    }
    for (int i = 0; i < options_.bigPictureSongs; ++i) {
      const QString title = i == 0 ? QString("Big Picture") : QString("Big Picture %1").arg(i + 1);
      steps.push_back({"flac", {"-s", "-f", "--tag=TITLE=" + title, "--picture=" + big, "-o",
                                music + "/" + QString::fromStdString(bigPictureFile(i)), tone}});
    }
  }
  for (const Step& step : steps) {
    error_ = runTool(step.program, step.args);
    if (!error_.empty()) return false;
  }
  return true;
}

bool MpdServer::writeConfig() {
  const QString root = dir_->path();
  QString conf;
  conf += "music_directory \"" + root + "/music\"\n";
  conf += "playlist_directory \"" + root + "/playlists\"\n";
  conf += "db_file \"" + root + "/db\"\n";
  conf += "state_file \"" + root + "/state\"\n";
  conf += "log_file \"" + root + "/log\"\n";
  conf += "bind_to_address \"127.0.0.1\"\n";
  conf += "port \"" + QString::number(port_) + "\"\n";
  conf += "zeroconf_enabled \"no\"\nauto_update \"no\"\n";
  if (!options_.password.empty()) {
    // This password gets all four permissions; mpc() sends the same one, without which its
    // commands would be refused.
    conf += "password \"" + QString::fromStdString(options_.password) + "@read,add,control,admin\"\n";
    conf += "default_permissions \"\"\n";
  }
  conf += "audio_output {\n  type \"null\"\n  name \"Null\"\n  mixer_type \"software\"\n}\n";
  // The file is closed, and so flushed, when this method returns, before start() lets mpd read it.
  QFile file(root + "/mpd.conf");
  if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
    error_ = "cannot write mpd.conf";
    return false;
  }
  return true;
}

bool MpdServer::start() {
  if (running()) return true;
  pid_ = spawn(wordsOf("mpd", {"--no-daemon", dir_->path() + "/mpd.conf"}));
  if (pid_ < 0) {
    error_ = "mpd does not start";
    return false;
  }
  if (!waitUntilGreeting(15000)) {
    error_ = "mpd does not answer on port " + std::to_string(port_);
    return false;
  }
  // Clears what an earlier failed attempt left; otherwise ok() would stay false although mpd now
  // runs.
  error_.clear();
  return true;
}

bool MpdServer::waitUntilGreeting(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // An mpd that exits, for example because its port is taken, ends the wait here instead of
    // using up the whole timeout.
    if (!running()) return false;
    if (greets(port_)) return true;
    // Polling a port that is not yet bound: there is nothing to wait on but time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// waitpid with WNOHANG returns 0 while the child lives. Any other result means it is gone and, if
// it had just exited, reaped by this call. pid_ is then reset so that no later signal can reach
// another process that was given the same number.
bool MpdServer::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void MpdServer::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // port_ and the files are left as they are, so a later start() comes up on the same port with
  // the same database.
  pid_ = -1;
}

void MpdServer::freeze() {
  if (running()) ::kill(pid_, SIGSTOP);
}

void MpdServer::thaw() {
  if (running()) ::kill(pid_, SIGCONT);
}

std::optional<std::string> MpdServer::mpc(const QStringList& args) const {
  QString host = "127.0.0.1";
  if (!options_.password.empty()) host = QString::fromStdString(options_.password) + "@" + host;
  return runCapturing("mpc", QStringList{"-h", host, "-p", QString::number(port_)} + args);
}

}  // namespace brelvox::test
