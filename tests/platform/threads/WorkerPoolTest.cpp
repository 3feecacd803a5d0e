#include "platform/threads/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brelvox {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceAndWaitsForAll) {
  WorkerPool pool(4);
  std::vector<std::atomic<int>> calls(100);
  pool.run(calls.size(), [&](size_t i) { ++calls[i]; });
  for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
  pool.run(0, [](size_t) { FAIL(); });

  // A single task is expected to run inline, on the calling thread.
  auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  pool.run(1, [&](size_t) { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);
}

TEST(WorkerPool, NestedFanOutsNeverStarveTheTinyPool) {
  // Every level waits for its children; with one worker the callers must run them themselves.
  for (size_t threads : {size_t{0}, size_t{1}, size_t{2}}) {
    WorkerPool pool(threads);
    std::atomic<int> leaves{0};
    std::function<void(int)> fanOut = [&](int depth) {
      if (depth == 0) {
        ++leaves;
        return;
      }
      pool.run(4, [&](size_t) { fanOut(depth - 1); });
    };
    pool.run(4, [&](size_t) { fanOut(3); });
    // Below the outer four tasks, depth 3 fans out three more times: 4 * 4 * 4 * 4 = 256 leaves.
    EXPECT_EQ(leaves.load(), 256) << threads << " threads";
  }
}

TEST(WorkerPool, ParallelTasksOverlapWhenWorkersAreFree) {
  // Three workers reach four tasks at once only if the caller takes one itself.
  WorkerPool pool(3);
  std::atomic<int> arrived{0};
  // Each task waits until all four are running at once; this only ends when they run in parallel.
  pool.run(4, [&](size_t) {
    ++arrived;
    while (arrived.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 4);
}

TEST(WorkerPool, FirstFailureReachesTheCallerAfterTheOthersEnd) {
  // The other tasks hold until the failing one has thrown, however late its thread gets to it, so
  // tasks are still running when the failure comes; each then lasts long enough that the two other
  // threads cannot use up the batch in the moment before the failure is recorded.
  constexpr size_t count = 50;
  WorkerPool pool(2);
  std::atomic<bool> thrown{false};
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  try {
    pool.run(count, [&](size_t i) {
      if (i == 0) {
        thrown = true;
        throw std::runtime_error("listener failed");
      }
      ++running;
      while (!thrown.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
      --running;
    });
    ADD_FAILURE() << "the failure was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "listener failed");
    EXPECT_EQ(running.load(), 0);
  }
  EXPECT_LT(finished.load(), static_cast<int>(count - 1));
  EXPECT_THROW(pool.run(1, [](size_t) { throw std::logic_error("inline"); }), std::logic_error);
  int before = finished.load();
  pool.run(3, [&](size_t) { ++finished; });
  EXPECT_EQ(finished.load(), before + 3);
}

}  // namespace
}  // namespace brelvox
