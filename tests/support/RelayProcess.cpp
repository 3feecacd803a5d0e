/*
 * Forks and execs a test program with its stdin and stdout on pipes, then reads the port it serves
 * on from its output. The constructor blocks until the port line is complete, the output ends or
 * 20 seconds pass. Closing the input pipe asks the child to end, and stop() falls back to kill()
 * after 10 seconds. pid_ goes back to -1 once the child is reaped, so later calls do nothing.
 */
#include "support/RelayProcess.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zephlink::test {

RelayProcess::RelayProcess(int port, std::string program) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child: holding the write end of its own
  // input, it would never see end of file there. dup2 clears the flag on the copies at 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  // Everything the child needs is made before the fork: between fork and exec it may only call
  // async-signal-safe functions.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kServeVariable) + "=" + std::to_string(port));
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RelayProcessMain.Serve";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (pid_ < 0) return;
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    // A child that exits early, such as with 127 after a failed exec, ends here with port_ still
    // 0.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    auto at = buffer.find(kPortLine);
    if (at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
      port_ = std::stoi(buffer.substr(at + std::string(kPortLine).size()));
      return;
    }
  }
}

RelayProcess::~RelayProcess() {
  stop();
  if (output_ >= 0) ::close(output_);
}

bool RelayProcess::stop() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  if (pid_ <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return false;
}

void RelayProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace zephlink::test
