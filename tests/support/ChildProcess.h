#pragma once
// Child processes for test fixtures, made with fork and exec rather than QProcess: Qt starts children
// with vfork semantics, in the parent's memory, which corrupts ThreadSanitizer's view of the starting
// thread.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brelvox::test {

struct SpawnOptions {
  const std::vector<std::string>* environment = nullptr;  // null: this process's
  int stdoutFd = -1;                                       // -1: inherited
  int stderrFd = -1;
  // The child is killed when the test process dies (a failed sanitizer check aborts), so no server
  // outlives its test.
  bool dieWithParent = true;
};

// Starts words[0] (looked up on PATH) with the rest as arguments; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& words, const SpawnOptions& options = {});

// Runs a program to its end; its standard output when it exits with 0, else nullopt. Standard error is
// dropped unless keepStderr.
std::optional<std::string> runCapturing(const std::vector<std::string>& words, const SpawnOptions& options = {},
                                        bool keepStderr = false);

}  // namespace brelvox::test
