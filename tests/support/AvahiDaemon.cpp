#include "support/AvahiDaemon.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brelvox::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";
bool primaryAlive = false;

// What a child does between fork and exec: only system calls, as the parent has other threads.
struct ChildSetup {
  // A value of -1 leaves the stream as inherited from the parent.
  int stdoutFd = -1;
  int stderrFd = -1;
  bool isolate = false;     // avahi-daemon: own mount namespace and /run
  int joinNetworkFd = -1;   // join that network namespace, else make a new one (when isolating)
};

// Ends the child with _exit, which skips the exit handlers and buffered output copied from the
// parent. The reason is fetched first because the writes may change errno.
void childFail(const char* what) {
  const char* reason = std::strerror(errno);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, ": ", 2);
  (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(126);
}

// A new network namespace starts with its loopback interface down.
void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // Three bytes, to include the terminating zero.
  std::memcpy(request.ifr_name, "lo", 3);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) childFail("reading the loopback flags");
  // The flags were read first so that setting IFF_UP keeps the others.
  request.ifr_flags |= IFF_UP;
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) childFail("bringing the loopback interface up");
  ::close(fd);
}

void isolateChild(const ChildSetup& setup) {
  if (setup.joinNetworkFd >= 0) {
    // Joining replaces making a network, so only the mount namespace is new in this case.
    if (::setns(setup.joinNetworkFd, CLONE_NEWNET) != 0) childFail("joining the network namespace");
    if (::unshare(CLONE_NEWNS) != 0) childFail("making a mount namespace");
  } else if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    childFail("making mount and network namespaces");
  }
  // Must come before the tmpfs mount: with shared propagation the new /run would also appear in
  // the host's mount namespace and cover the real one.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("making mounts private");
  // The daemon's pid file and socket have fixed places under /run; each daemon gets a /run of its own.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) childFail("mounting /run");
  // A joined namespace already had its loopback brought up by the daemon that made it.
  if (setup.joinNetworkFd < 0) bringLoopbackUp();
}

std::vector<std::string> environmentWith(const std::string& busAddress) {
  std::vector<std::string> entries;
  // The equals sign is part of the prefix, so variables whose names merely begin the same way are
  // kept.
  const std::string prefix = std::string(kBusVariable) + "=";
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.emplace_back(*entry);
  entries.push_back(prefix + busAddress);
  return entries;
}

// The pointers lead into the strings of words, which must stay alive and unchanged until exec. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Children are made with fork and exec rather than QProcess, which starts them in the parent's memory
// and so corrupts ThreadSanitizer's view of the starting thread.
pid_t spawn(const QString& program, const QStringList& args, const std::string& busAddress,
            const ChildSetup& setup = {}) {
  QString path = QStandardPaths::findExecutable(program);
  // Daemons are often installed in folders that an ordinary user's PATH leaves out.
  if (path.isEmpty()) path = QStandardPaths::findExecutable(program, {"/usr/sbin", "/sbin"});
  if (path.isEmpty()) return -1;
  // Everything that allocates is prepared before the fork. In the child, another thread's lock on
  // the allocator could stay held for good.
  std::vector<std::string> words{path.toStdString()};
  for (const QString& arg : args) words.push_back(arg.toStdString());
  std::vector<std::string> environment = environmentWith(busAddress);
  std::vector<char*> argv = pointersTo(words);
  std::vector<char*> envp = pointersTo(environment);
  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect; in that case no signal would come any more.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The parent leaves here, also with -1 when the fork failed.
  if (pid != 0) return pid;
  // A test that dies without its destructors (a sanitizer's halt, a crash) takes its children along.
  // The signal follows the forking thread, which for these fixtures is the test's own.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
  // dup2 clears close-on-exec on the copy, so the child keeps its output while the original
  // descriptor closes at exec.
  if (setup.stdoutFd >= 0) ::dup2(setup.stdoutFd, STDOUT_FILENO);
  if (setup.stderrFd >= 0) ::dup2(setup.stderrFd, STDERR_FILENO);
  // Comes after the redirection, so that a failing step writes its message to the daemon's log.
  if (setup.isolate) isolateChild(setup);
  ::execve(argv[0], argv.data(), envp.data());
  // Reached only when execve fails, since on success it does not return.
  childFail("exec");
  return -1;
}

bool alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// SIGTERM, then SIGKILL when the process has not ended within graceMs; reaps it either way.
void endProcess(pid_t& pid, int graceMs = 5000) {
  if (pid <= 0) return;
  // When this is false the call has already reaped the child, and no signal must go to a pid that
  // may belong to another process by then.
  if (alive(pid)) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      // With a grace of 0 the kill follows the SIGTERM almost at once, which runTool uses for
      // tools that overran their time.
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The caller's variable is reset, so ending the same process twice does nothing.
  pid = -1;
}

// Reads fd until it closes or the deadline passes; false on the deadline.
bool readAll(int fd, std::string& out, Clock::time_point deadline, bool untilLineBreak = false) {
  char buffer[4096];
  for (;;) {
    if (untilLineBreak && out.find('\n') != std::string::npos) return true;
    // Worked out anew in each round, so interrupted calls and output in small pieces do not extend
    // the deadline.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the stream a plain read is complete, whereas a read that waits for a line
    // break has failed to get one.
    if (n <= 0) return !untilLineBreak;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Opened for appending, so the log of a daemon that is started again follows the earlier one.
int openLog(const QString& path) {
  return ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

QString temporaryTemplate() {
  // The daemon sees a /run of its own, so the bus socket must not live under /run.
  QString base = QDir::tempPath();
  // Matches /run itself and paths below it, but not a folder such as /running.
  if (base == "/run" || base.startsWith("/run/")) base = "/tmp";
  return base + "/brelvox-avahi-XXXXXX";
}

// libdbus reads the system bus address once per process and keeps it, so the primary fixtures of a
// process serve their buses, one after another, on this one socket.
QString processBusSocket() {
  static QTemporaryDir folder(temporaryTemplate());
  return folder.isValid() ? folder.path() + "/system_bus_socket" : QString();
}

}  // namespace

std::string AvahiDaemon::processBusAddress() {
  QString socket = processBusSocket();
  return socket.isEmpty() ? std::string() : "unix:path=" + socket.toStdString();
}

AvahiDaemon::AvahiDaemon() : AvahiDaemon(nullptr, true) {}

// A further daemon gets a bus of its own and shares the primary's network. It leaves this
// process's environment alone.
AvahiDaemon::AvahiDaemon(const AvahiDaemon* primary) : AvahiDaemon(primary, false) {}

AvahiDaemon::AvahiDaemon(const AvahiDaemon* primary, bool pointProcessAtBus)
    : dir_(std::make_unique<QTemporaryDir>(temporaryTemplate())), primary_(primary) {
  if (!dir_->isValid()) {
    error_ = "no temporary folder";
    return;
  }
  if (primary_ && primary_->networkFd_ < 0) {
    error_ = "the primary daemon has no network to join";
    return;
  }
  if (pointProcessAtBus && primaryAlive) {
    error_ = "this process's system bus is another AvahiDaemon's: one primary AvahiDaemon at a time";
    return;
  }
  socketPath_ = pointProcessAtBus ? processBusSocket() : dir_->path() + "/system_bus_socket";
  if (socketPath_.isEmpty()) {
    error_ = "no temporary folder for the bus";
    return;
  }
  // What a primary fixture of this process ended before (by a kill, say) may have left behind.
  if (pointProcessAtBus) QFile::remove(socketPath_);
  if (!writeConfigs() || !startBus()) return;
  if (pointProcessAtBus) {
    primaryAlive = true;
    if (const char* previous = std::getenv(kBusVariable)) previousBusAddress_ = previous;
    // Without the bus's guid, which a later fixture's bus does not share.
    ::setenv(kBusVariable, processBusAddress().c_str(), 1);
    pointsProcessAtBus_ = true;
  }
  startDaemon();
}

AvahiDaemon::~AvahiDaemon() {
  for (pid_t pid : std::set<pid_t>(tools_)) stopTool(pid);
  stopDaemon();
  endProcess(busPid_);
  if (networkFd_ >= 0) ::close(networkFd_);
  if (pointsProcessAtBus_) {
    primaryAlive = false;
    if (previousBusAddress_)
      ::setenv(kBusVariable, previousBusAddress_->c_str(), 1);
    else
      ::unsetenv(kBusVariable);
  }
}

bool AvahiDaemon::writeConfigs() {
  const QString templates = QStringLiteral(BRELVOX_SOURCE_DIR) + "/tests/support/avahi/";
  const QString& socket = socketPath_;
  for (const char* name : {"system-bus.conf", "avahi-daemon.conf"}) {
    QFile in(templates + name);
    QFile out(dir_->path() + "/" + name);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
      error_ = std::string("cannot copy ") + name;
      return false;
    }
    QByteArray text = in.readAll();
    text.replace("@SOCKET@", socket.toUtf8());
    if (out.write(text) != text.size()) {
      error_ = std::string("cannot write ") + name;
      return false;
    }
  }
  return true;
}

bool AvahiDaemon::startBus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return false;
  }
  // The write end is handed over as the child's standard output, where dbus-daemon prints its address.
  const int logFd = openLog(dir_->path() + "/bus.log");
  ChildSetup setup;
  setup.stdoutFd = fds[1];
  setup.stderrFd = logFd;
  // The 1 in --print-address is the child's standard output, here the pipe. --nofork keeps the
  // daemon under the pid that spawn returned.
  busPid_ = spawn("dbus-daemon", {"--config-file=" + dir_->path() + "/system-bus.conf", "--nofork", "--print-address=1"},
                  "", setup);
  ::close(fds[1]);
  if (logFd >= 0) ::close(logFd);
  std::string address;
  // The parent's write end is closed by now, so a daemon that dies ends the read at once instead
  // of after ten seconds. Reading stops at the line break because a healthy daemon may keep the
  // pipe open.
  const bool read = busPid_ > 0 && readAll(fds[0], address, Clock::now() + std::chrono::seconds(10), true);
  ::close(fds[0]);
  address = address.substr(0, address.find('\n'));
  if (!read || address.empty()) {
    error_ = "dbus-daemon does not start";
    return false;
  }
  busAddress_ = address;
  return true;
}

bool AvahiDaemon::startDaemon() {
  // Does nothing while the daemon runs; after stopDaemon() the pid is -1 and a new one is started.
  if (alive(daemonPid_)) return true;
  const int logFd = openLog(dir_->path() + "/avahi.log");
  ChildSetup setup;
  setup.stdoutFd = logFd;
  setup.stderrFd = logFd;
  setup.isolate = true;
  // A first daemon finds networkFd_ at -1 and makes a network. After a restart it joins the one it
  // made before.
  setup.joinNetworkFd = primary_ ? primary_->networkFd_ : networkFd_;
  daemonPid_ = spawn("avahi-daemon",
                     {"--no-drop-root", "--no-chroot", "--no-rlimits", "-f", dir_->path() + "/avahi-daemon.conf"},
                     busAddress_, setup);
  if (logFd >= 0) ::close(logFd);
  if (daemonPid_ < 0 || !waitUntilServing(15000)) {
    error_ = "avahi-daemon does not start: " + log();
    endProcess(daemonPid_);
    return false;
  }
  if (!primary_ && networkFd_ < 0) {
    const std::string path = "/proc/" + std::to_string(daemonPid_) + "/ns/net";
    // Opened only once the daemon serves, when it has surely entered its namespace. The descriptor
    // keeps that namespace alive while the daemon is stopped.
    networkFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  error_.clear();
  return true;
}

bool AvahiDaemon::waitUntilServing(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const QStringList getState{"--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                             "org.freedesktop.Avahi.Server.GetState"};
  while (Clock::now() < deadline) {
    // A daemon that has ended will not answer any more, so the remaining time is not waited out.
    if (!alive(daemonPid_)) return false;
    // The server's state 2 is "running": its host name is established and it takes services.
    if (auto reply = runTool(QStringList{"dbus-send"} + getState, 2000);
        reply && reply->find("int32 2") != std::string::npos)
      return true;
    // A daemon on its way up gives no signal to wait on; it is asked again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void AvahiDaemon::stopDaemon() { endProcess(daemonPid_); }

std::string AvahiDaemon::log() const {
  QFile file(dir_->path() + "/avahi.log");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// Gives the tool's standard output only when it ended by itself in time with exit status 0; in the
// other cases the text read so far is dropped.
std::optional<std::string> AvahiDaemon::runTool(const QStringList& args, int timeoutMs) const {
  if (args.isEmpty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ChildSetup setup;
  setup.stdoutFd = fds[1];
  setup.stderrFd = nullFd;
  pid_t pid = spawn(args.front(), args.mid(1), busAddress_, setup);
  ::close(fds[1]);
  if (nullFd >= 0) ::close(nullFd);
  std::string out;
  // The read finishes when the tool closes its output, normally by ending, so the time limit
  // covers the whole run.
  const bool finished = pid > 0 && readAll(fds[0], out, Clock::now() + std::chrono::milliseconds(timeoutMs));
  ::close(fds[0]);
  if (pid <= 0) return std::nullopt;
  if (!finished) {
    endProcess(pid, 0);
    return std::nullopt;
  }
  int status = 0;
  // The output may close shortly before the process ends, so this waits for the exit status and
  // reaps the child.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

pid_t AvahiDaemon::startTool(const QStringList& args) {
  if (args.isEmpty()) return -1;
  const int logFd = openLog(dir_->path() + "/tools.log");
  ChildSetup setup;
  setup.stdoutFd = logFd;
  setup.stderrFd = logFd;
  pid_t pid = spawn(args.front(), args.mid(1), busAddress_, setup);
  if (logFd >= 0) ::close(logFd);
  // Recorded so that the destructor can end tools the caller did not stop.
  if (pid > 0) tools_.insert(pid);
  return pid;
}

void AvahiDaemon::stopTool(pid_t pid) {
  // Acts only on pids that startTool() recorded and that are not stopped yet, so an unknown pid or
  // -1 is never signalled.
  if (!tools_.erase(pid)) return;
  endProcess(pid);
}

}  // namespace brelvox::test
