/*
 * Starts a child with a pipe as its standard output and keeps the first line it prints, within a
 * time limit. The destructor stops and reaps that child.
 */
#include "program/AnnouncingDaemon.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcess.h"

namespace brelvox::test {

AnnouncingDaemon::AnnouncingDaemon(const std::vector<std::string>& words, int timeoutMs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  SpawnOptions options;
  options.stdoutFd = fds[1];
  pid_ = spawn(words, options);
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  while (pid_ > 0 && out.find('\n') == std::string::npos) {
    // Recomputed on each pass, so interrupted polls and partial lines do not stretch the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means that the write end is closed everywhere, as when the child exits early; the
    // parent closed its own copy above for this.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // A line cut off before its newline is dropped, leaving the announcement empty.
  if (const auto end = out.find('\n'); end != std::string::npos) announcement_ = out.substr(0, end);
}

AnnouncingDaemon::~AnnouncingDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Zero means still running; after five seconds SIGKILL follows.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brelvox::test
