/*
 * Reads the system wall clock in whole milliseconds; it can jump when the time is set.
 */
#include "platform/Clock.h"

#include <chrono>

namespace brelvox {

int64_t currentTimeMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock systemClock() { return &currentTimeMillis; }

}  // namespace brelvox
