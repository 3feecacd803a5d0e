#include "support/OwnProcess.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcess.h"

extern char** environ;

namespace brelvox::test {

namespace {
constexpr const char* kRerunVariable = "BRELVOX_RERUN_CASE";
}

void rerunCurrentCaseAlone() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(info, nullptr);
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* rerun = std::getenv(kRerunVariable);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_FALSE(rerun && name == rerun) << "a process of its own, and still the state is not fresh";
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0) << std::error_code(errno, std::generic_category()).message();
  self[length] = '\0';

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, kRerunVariable, std::strlen(kRerunVariable)) != 0) environment.emplace_back(*entry);
  environment.push_back(std::string(kRerunVariable) + "=" + name);
  SpawnOptions options;
  options.environment = &environment;
  pid_t pid = spawn({self, "--gtest_filter=" + name}, options);
  ASSERT_GT(pid, 0) << "cannot start " << self;
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(ended, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " failed in a process of its own (above)";
}

}  // namespace brelvox::test
