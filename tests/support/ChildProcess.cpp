/*
 * Starts programs with fork and exec and collects what they print. runCapturing makes a
 * close-on-exec pipe, passes its write end to spawn as the child's standard output, reads to the
 * end and then reaps the child. spawn itself does not wait, so whoever calls it directly owns the
 * pid and has to reap it.
 */
#include "support/ChildProcess.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brelvox::test {

pid_t spawn(const std::vector<std::string>& words, const SpawnOptions& options) {
  if (words.empty()) return -1;
  // Everything the child needs is made before the fork: between fork and exec it may only call
  // async-signal-safe functions.
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup2 clears close-on-exec on the copy, so the new standard output survives the exec while
    // the pipe's own descriptors close.
    if (options.stdoutFd >= 0) ::dup2(options.stdoutFd, STDOUT_FILENO);
    if (options.stderrFd >= 0) ::dup2(options.stderrFd, STDERR_FILENO);
    // A failed exec happens in the child, after spawn has a pid to return. A missing program
    // therefore shows up as exit status 127, which runCapturing turns into nullopt.
    if (options.environment)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<std::string> runCapturing(const std::vector<std::string>& words, const SpawnOptions& options,
                                        bool keepStderr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  int null = keepStderr ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SpawnOptions capture = options;
  capture.stdoutFd = fds[1];
  if (!keepStderr) capture.stderrFd = null;
  pid_t pid = spawn(words, capture);
  ::close(fds[1]);
  if (null >= 0) ::close(null);
  std::string out;
  char buf[4096];
  ssize_t n;
  // End of file comes once all copies of the write end are closed, hence the parent closes its own
  // first; otherwise this loop would hang.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

}  // namespace brelvox::test
