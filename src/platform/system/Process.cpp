#include "platform/system/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include <QIODevice>

extern char** environ;

namespace brelvox {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the cancel flag, which nothing can wake a wait for.
constexpr int kSliceMs = 20;
constexpr int kReapAfterKillMs = 1000;
constexpr int kReadsAfterEnd = 16;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A started child: its standard output, and a descriptor that becomes readable when it ends (none on
// a kernel without pidfd, where its end is looked for once a millisecond).
class Child {
 public:
  Child(pid_t pid, int output)
      : pid_(pid), output_(output), ended_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) killAndReap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool outputOpen() const { return output_.get() >= 0; }

  // Waits up to ms for output or the child's end; appends what was written. Returns false once the
  // child has ended and been reaped.
  bool waitAndRead(int ms, std::string& output) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen()) fds[count++] = {output_.get(), POLLIN, 0};
    if (ended_.get() >= 0) fds[count++] = {ended_.get(), POLLIN, 0};
    const int wait = ended_.get() >= 0 ? ms : std::min(ms, 1);
    const bool outputReady = ::poll(fds, count, wait) > 0 && outputOpen() && fds[0].revents != 0;
    if (outputReady) readAvailable(output);
    if (!reap(0)) return true;
    // What it wrote before it ended is still in the pipe (a pipe holds little); a descendant that holds
    // the pipe open and goes on writing is not waited for.
    for (int reads = 0; reads < kReadsAfterEnd && outputOpen() && readReady(output); ++reads) {
    }
    return false;
  }

  // The whole group: a tool's own children (a shell's, say) would otherwise outlive it.
  void killAndReap() {
    ::kill(-pid_, SIGKILL);
    reap(kReapAfterKillMs);
  }

 private:
  // Reads what is there without waiting; false when nothing was.
  bool readReady(std::string& output) {
    pollfd ready{output_.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && readAvailable(output);
  }

  // Reads once; false when nothing came.
  bool readAvailable(std::string& output) {
    char buffer[65536];
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
      return true;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) output_.reset();
    return false;
  }

  // True once the child is reaped (or something else reaped it), waiting up to ms for it.
  bool reap(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t result = ::waitpid(pid_, &status, WNOHANG);
      if (result == pid_ || (result < 0 && errno != EINTR)) return reaped_ = true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd end{ended_.get(), POLLIN, 0};
      if (ended_.get() >= 0)
        ::poll(&end, 1, static_cast<int>(left));
      else
        ::poll(nullptr, 0, 1);
    }
  }

  pid_t pid_;
  Descriptor output_;
  Descriptor ended_;
  bool reaped_ = false;
};

// This process's environment with the locale C.UTF-8 for everything: a tool prints its answer in the
// locale's character set, and in any other than UTF-8 every letter it cannot encode becomes "?". Its
// messages stay untranslated, as the answers are read by their words.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LC_ALL=") || text.starts_with("LANGUAGE=")) continue;
    entries.emplace_back(text);
  }
  entries.emplace_back("LC_ALL=C.UTF-8");
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the command in a process group of its own, with standard input and error on /dev/null,
// standard output on outputEnd, no other descriptor of this process, the default disposition of
// SIGPIPE, no signal blocked and the environment of childEnvironment.
pid_t spawn(const std::vector<std::string>& command, int outputEnd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputEnd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words = command;
  std::vector<char*> argv = pointersTo(words);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp = pointersTo(environment);
  pid_t pid = -1;
  const int failure = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failure == 0 ? pid : -1;
}

}  // namespace

std::string readStreamToString(QIODevice& device) {
  std::string text;
  if (device.isOpen() && device.isReadable()) {
    QByteArray bytes = device.readAll();
    text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  device.close();
  return text;
}

ProcessOutcome runProcess(const std::vector<std::string>& command, const ProcessLimits& limits) {
  using Status = ProcessOutcome::Status;
  if (command.empty() || command.front().empty()) return {};
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  Descriptor readEnd(pipeEnds[0]);
  Descriptor writeEnd(pipeEnds[1]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
  const pid_t pid = spawn(command, writeEnd.get());
  writeEnd.reset();
  if (pid < 0) return {};
  Child child(pid, readEnd.release());
  std::string output;
  for (;;) {
    if (limits.cancel && limits.cancel->load()) return {Status::Cancelled, {}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {Status::TimedOut, {}};
    const bool running = child.waitAndRead(static_cast<int>(std::min<int64_t>(left, kSliceMs)), output);
    if (output.size() > limits.maxOutputBytes) return {Status::TooMuchOutput, {}};
    if (!running) return {Status::Finished, std::move(output)};
  }
}

std::optional<std::string> shellExec(const std::vector<std::string>& command, int timeoutMs) {
  ProcessOutcome outcome = runProcess(command, {.timeoutMs = timeoutMs});
  if (outcome.status != ProcessOutcome::Status::Finished) return std::nullopt;
  return std::move(outcome.output);
}

}  // namespace brelvox
