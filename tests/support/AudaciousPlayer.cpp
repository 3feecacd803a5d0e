/*
 * Brings up a private player in stages, since its output plugin can only be chosen in a file that
 * the player itself writes. The constructor makes the folders and the tagged songs, runs the
 * player until its plugin registry exists, rewrites that file while no player runs, and starts the
 * player again; the first step that fails leaves its reason in error_ and ends the sequence. From
 * then on the player is steered through audtool, by asking again until the wanted answer comes.
 * start() changes DBUS_SESSION_BUS_ADDRESS for the whole process, so audtool talks to the player
 * started last.
 */
#include "support/AudaciousPlayer.h"

#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brelvox::test {

namespace {

using Clock = std::chrono::steady_clock;

// waitpid gives 0 only while the child still runs. If it has ended, this call reaps it, and a
// later wait on the same pid fails with ECHILD.
bool alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Waits up to timeoutMs for pid to end; true when it did (and was reaped).
bool reap(pid_t pid, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD counts as ended, because alive() may have reaped the child before.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    // A child's end cannot be waited on with a deadline other than by looking again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True once condition holds, false when timeoutMs passes first. The player offers no notice to wait on
// through its tool, so it is asked again.
bool within(int timeoutMs, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    // The clock is read only after the condition has failed, so the condition is tried at least
    // once, and once more after the last sleep.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Cuts line breaks and blanks at the end only, so "6\n" becomes "6". The cast keeps UTF-8 bytes
// from 0x80 up from counting as negative and being cut as well.
std::string trimmed(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text;
}

// This process's environment with the given variables replaced and DISPLAY and WAYLAND_DISPLAY left out.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
    // Whole names are compared, so a change to HOME leaves a variable such as HOMEPATH alone.
    for (const auto& change : changes) replaced = replaced || change.first == name;
    if (!replaced) env.push_back(text);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

const std::vector<AudaciousPlayer::Song>& AudaciousPlayer::songs() {
  static const std::vector<Song> all = {
      {"Ann Alpha", "First Album", "Sunrise Song"},
      {"Ben Beta", "Second Album", "Moonlight Song"},
      {"Cy Gamma", "Third Album", "Daylight Song"},
      {"AC-DC", "Live", "Two\nLines"},
      {"X - Y", "Back - In - Black (2011 - Remaster)", "Teach Your Children - Live, 1970"},
      {"Björk Guðmundsdóttir", "Début", "Jóga ♫"},
  };
  return all;
}

AudaciousPlayer::AudaciousPlayer() : dir_(std::make_unique<QTemporaryDir>()) {
  // Taken before start() overwrites the variable. An empty optional means it was not set, and the
  // destructor then unsets it.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousBus_ = bus;
  if (!dir_->isValid()) {
    error_ = "no temporary folder";
    return;
  }
  const QString home = dir_->path() + "/home";
  for (const char* folder : {"/.config/audacious", "/.local/share", "/.cache", "/run"}) QDir().mkpath(home + folder);
  // This becomes XDG_RUNTIME_DIR, which the XDG rules want open to its owner alone.
  QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (!makeSongs()) return;
  // The player writes its plugin registry when it ends, in which only the SDL output is then switched
  // on. On a busy machine a first run has ended without writing it, so it is started again then.
  for (int attempt = 0; attempt < 3 && !QFile::exists(registryPath()); ++attempt) {
    if (!start()) return;
    stop();
  }
  // The registry must be edited between a stop and a start: a running player would write over it
  // when it ends.
  if (!chooseSdlOutput() || !start()) return;
}

AudaciousPlayer::~AudaciousPlayer() {
  // The player has to be gone before dir_, destroyed after this body, removes the folder it works
  // in.
  stop();
  if (previousBus_)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousBus_->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// One tone serves as the sound of all songs, so they differ only in their tags. Song i of songs()
// becomes song(i+1).flac, the numbering playSongs() relies on.
bool AudaciousPlayer::makeSongs() {
  const std::string root = dir_->path().toStdString();
  const std::string tone = root + "/tone.wav";
  if (!runCapturing({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", std::to_string(kSongSeconds),
                     "sine", "440", "gain", "-20"})) {
    error_ = "sox failed";
    return false;
  }
  for (size_t i = 0; i < songs().size(); ++i) {
    const Song& song = songs()[i];
    // The tags are UTF-8 already, whatever the locale of the test.
    if (!runCapturing({"flac", "-s", "-f", "--fast", "--no-utf8-convert", std::string("--tag=ARTIST=") + song.artist,
                       std::string("--tag=ALBUM=") + song.album, std::string("--tag=TITLE=") + song.title, "-o",
                       root + "/song" + std::to_string(i + 1) + ".flac", tone})) {
      error_ = "flac failed";
      return false;
    }
  }
  return true;
}

bool AudaciousPlayer::start() {
  const std::string home = dir_->path().toStdString() + "/home";
  const std::string info = dir_->path().toStdString() + "/session";
  // A file left by the run before would end the wait below at once and give the old pid and bus.
  QFile::remove(QString::fromStdString(info));
  const auto env = environmentWith({{"HOME", home},
                                    {"XDG_CONFIG_HOME", home + "/.config"},
                                    {"XDG_DATA_HOME", home + "/.local/share"},
                                    {"XDG_CACHE_HOME", home + "/.cache"},
                                    {"XDG_RUNTIME_DIR", home + "/run"},
                                    {"SDL_AUDIODRIVER", "dummy"}});
  // The shell tells the player's pid and its bus address, then becomes the player.
  const std::string script =
      R"(printf '%s\n%s\n' "$$" "$DBUS_SESSION_BUS_ADDRESS" > "$1.new" && mv "$1.new" "$1" && )"
      "exec audacious --headless";
  const std::string log = dir_->path().toStdString() + "/audacious.log";
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  SpawnOptions session;
  session.environment = &env;
  session.stdoutFd = logFd;
  session.stderrFd = logFd;
  session.dieWithParent = false;
  // The second "sh" is the script's $0 and info its $1. As exec keeps the pid, the $$ written
  // there is later the player's own.
  sessionPid_ = spawn({"dbus-run-session", "--", "sh", "-c", script, "sh", info}, session);
  if (logFd >= 0) ::close(logFd);
  if (sessionPid_ < 0) {
    error_ = "dbus-run-session does not start";
    return false;
  }
  QFile file(QString::fromStdString(info));
  // The file gets this name by a rename once both lines are in it, so it is complete as soon as it
  // exists. A session that has ended stops the wait early, and the last check tells the two cases
  // apart.
  if (!within(15000, [&] { return file.exists() || !alive(sessionPid_); }) || !file.exists()) {
    error_ = "the player's session did not start";
    return false;
  }
  file.open(QIODevice::ReadOnly);
  const QList<QByteArray> lines = file.readAll().split('\n');
  playerPid_ = lines.size() >= 2 ? static_cast<pid_t>(lines[0].toInt()) : -1;
  // With fewer than two lines the pid is -1, so lines[1] is not touched.
  if (playerPid_ <= 0 || lines[1].isEmpty()) {
    error_ = "the player's session did not tell its bus";
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", lines[1].constData(), 1);
  // audtool finds the bus through the environment, so this can only follow the setenv.
  if (!within(15000, [this] { return audtool({"version"}).has_value(); })) {
    error_ = "audacious does not answer on its bus";
    return false;
  }
  error_.clear();
  return true;
}

void AudaciousPlayer::stop() {
  if (sessionPid_ <= 0) return;
  // The player is a child of the session, not of this process: it can be signalled here, but only
  // the session can be waited for.
  if (playerPid_ > 0) ::kill(playerPid_, SIGTERM);
  // dbus-run-session ends its bus and itself when the player has gone.
  if (!reap(sessionPid_, 5000)) {
    // SIGKILL also ends a player that a test has left stopped, where SIGTERM would stay pending.
    if (playerPid_ > 0) ::kill(playerPid_, SIGKILL);
    ::kill(sessionPid_, SIGKILL);
    reap(sessionPid_, 5000);
  }
  // Makes a second stop() do nothing, so no signal goes to a pid that may be in use again.
  sessionPid_ = playerPid_ = -1;
}

QString AudaciousPlayer::registryPath() const { return dir_->path() + "/home/.config/audacious/plugin-registry"; }

bool AudaciousPlayer::chooseSdlOutput() {
  QFile registry(registryPath());
  if (!registry.open(QIODevice::ReadOnly)) {
    error_ = "no plugin registry";
    return false;
  }
  QList<QByteArray> lines = registry.readAll().split('\n');
  registry.close();
  // Blocks begin with a line naming the plugin's kind and file; "enabled" lines belong to the block.
  QByteArray block;
  for (QByteArray& line : lines) {
    const auto space = line.indexOf(' ');
    // "output /x/sdlout.so" opens a block because a path follows its first space; "enabled 1" has
    // "1" there and goes on to the next test. Blocks of other kinds keep their lines.
    if (space > 0 && line.mid(space + 1).startsWith('/'))
      block = line;
    else if (line.startsWith("enabled ") && block.startsWith("output "))
      line = block.endsWith("/sdlout.so") ? "enabled 1" : "enabled 0";
  }
  // split left an empty last piece after the final line break, so join puts that break back.
  if (!registry.open(QIODevice::WriteOnly | QIODevice::Truncate) || registry.write(lines.join('\n')) < 0) {
    error_ = "cannot write the plugin registry";
    return false;
  }
  return true;
}

bool AudaciousPlayer::playSongs() {
  const std::string root = dir_->path().toStdString();
  for (size_t i = 0; i < songs().size(); ++i)
    if (!audtool({"playlist-addurl", "file://" + root + "/song" + std::to_string(i + 1) + ".flac"})) return false;
  // Expects a playlist that was empty before: with six songs it waits for "6", and a second call
  // would reach 12 and time out.
  if (!waitFor({"playlist-length"}, std::to_string(songs().size()))) return false;
  return audtool({"playlist-jump", "1"}) && audtool({"playback-play"}) && waitFor({"playback-status"}, "playing");
}

std::optional<std::string> AudaciousPlayer::audtool(const std::vector<std::string>& args) const {
  std::vector<std::string> words{"audtool"};
  words.insert(words.end(), args.begin(), args.end());
  return runCapturing(words);
}

// A failed audtool call counts as not yet, and is tried again until the time is up.
bool AudaciousPlayer::waitFor(const std::vector<std::string>& args, const std::string& expected, int timeoutMs) const {
  return within(timeoutMs, [&] {
    auto out = audtool(args);
    return out && trimmed(*out) == expected;
  });
}

}  // namespace brelvox::test
