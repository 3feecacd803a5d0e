#include "platform/threads/TaskRunner.h"

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace brelvox {
namespace {

thread_local int tasksOnThisThread = 0;

TEST(TaskRunner, TasksOneAfterAnotherShareAThreadAndTasksAtOnceEachGetTheirOwn) {
  TaskRunner& runner = TaskRunner::shared();
  ASSERT_TRUE(runner.waitIdle(10'000));
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    std::promise<int> count;
    runner.run("count", [&count] { count.set_value(++tasksOnThisThread); });
    seen.push_back(count.get_future().get());
    ASSERT_TRUE(runner.waitIdle(10'000));
  }
  EXPECT_GT(seen.back(), seen.front()) << "a finished task's thread took the next one";

  // Each of these waits until all have started: none may wait for another's thread.
  constexpr int kAtOnce = 8;
  std::atomic<int> started{0};
  std::promise<void> allStarted;
  std::shared_future<void> go = allStarted.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < kAtOnce; ++i)
    runner.run("together", [&] {
      if (++started == kAtOnce) allStarted.set_value();
      if (go.wait_for(std::chrono::seconds(20)) == std::future_status::ready) ++finished;
    });
  ASSERT_TRUE(runner.waitIdle(30'000));
  EXPECT_EQ(finished, kAtOnce);
}

}  // namespace
}  // namespace brelvox
