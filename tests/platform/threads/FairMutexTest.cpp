#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/threads/FairMutex.h"
#include "support/Wait.h"

namespace brelvox {
namespace {

using namespace std::chrono_literals;

TEST(FairMutexTest, AWaiterThatGivesUpLeavesItsTurnToTheOneBehindIt) {
  FairMutex mutex;
  mutex.lock();
  EXPECT_FALSE(mutex.try_lock_until(std::chrono::steady_clock::now() + 20ms));
  std::atomic<bool> behind{false};
  std::thread later([&] {
    mutex.lock();
    behind = true;
    mutex.unlock();
  });
  // Two more give up while the later one waits in line before them.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(mutex.try_lock_until(std::chrono::steady_clock::now() + 20ms));
  mutex.unlock();
  EXPECT_TRUE(test::waitFor([&] { return behind.load(); }, 10000));
  later.join();
  EXPECT_TRUE(mutex.try_lock_until(std::chrono::steady_clock::now() + 10s));
  mutex.unlock();
}

}  // namespace
}  // namespace brelvox
