#include "support/ProcessPerCase.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcess.h"

extern char** environ;

namespace brelvox::test {

namespace {

constexpr std::string_view kChildVariable = "BRELVOX_CASE_IN_OWN_PROCESS";
constexpr std::string_view kFilter = "--gtest_filter=";

std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).substr(0, kChildVariable.size() + 1) != std::string(kChildVariable) + "=")
      environment.emplace_back(*entry);
  environment.push_back(std::string(kChildVariable) + "=1");
  return environment;
}

// "Suite." lines, each followed by "  Case" lines, either perhaps with a "  # parameter" comment.
std::vector<std::string> parseListing(const std::string& listing) {
  std::vector<std::string> names;
  std::string suite;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    std::string line = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    std::string word = line.substr(0, line.find("  #", 2));
    while (!word.empty() && word.back() == ' ') word.pop_back();
    if (word.empty()) continue;
    if (word[0] != ' ')
      suite = word;
    else if (!suite.empty())
      names.push_back(suite + word.substr(word.find_first_not_of(' ')));
  }
  return names;
}

int waitFor(pid_t pid) {
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return ended == pid ? status : -1;
}

}  // namespace

std::optional<int> runEachCaseInItsOwnProcess(int argc, char** argv) {
  if (std::getenv(std::string(kChildVariable).c_str())) return std::nullopt;  // NOLINT(concurrency-mt-unsafe)
  std::vector<std::string> passed;  // the arguments other than the filter, for every child
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.find("list_tests") != std::string_view::npos || arg.find("help") != std::string_view::npos || arg == "-h" ||
        arg == "-?")
      return std::nullopt;
    if (arg.substr(0, kFilter.size()) == kFilter) {
      if (arg.find_first_of("*?:-", kFilter.size()) == std::string_view::npos) return std::nullopt;
      continue;
    }
    passed.emplace_back(arg);
  }
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::nullopt;
  self[length] = '\0';

  std::vector<std::string> environment = childEnvironment();
  SpawnOptions options;
  options.environment = &environment;
  std::vector<std::string> listing{self, "--gtest_list_tests"};
  for (int i = 1; i < argc; ++i) listing.emplace_back(argv[i]);
  std::optional<std::string> listed = runCapturing(listing, options);
  if (!listed) {
    std::cerr << "cannot list the cases of " << self << '\n';
    return 1;
  }
  std::vector<std::string> names = parseListing(*listed);
  if (names.size() <= 1) return std::nullopt;

  std::cout << "[==========] " << names.size() << " tests, each in a process of its own: these cases cannot "
            << "share one\n"
            << std::flush;
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    std::vector<std::string> words{self};
    words.insert(words.end(), passed.begin(), passed.end());
    words.push_back(std::string(kFilter) + name);
    pid_t pid = spawn(words, options);
    int status = pid > 0 ? waitFor(pid) : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.push_back(name);
  }
  std::cout << "[==========] " << names.size() << " tests ran, each in a process of its own.\n"
            << "[  PASSED  ] " << names.size() - failed.size() << " tests.\n";
  if (!failed.empty()) {
    std::cout << "[  FAILED  ] " << failed.size() << " tests, listed below:\n";
    for (const std::string& name : failed) std::cout << "[  FAILED  ] " << name << '\n';
  }
  std::cout << names.size() - failed.size() << " passed, " << failed.size() << " failed" << std::endl;
  return failed.empty() ? 0 : 1;
}

}  // namespace brelvox::test
