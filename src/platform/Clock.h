#pragma once

#include <cstdint>
#include <functional>

namespace brelvox {

// Milliseconds since 1970-01-01 UTC. Code that measures ages takes a Clock so tests can move time.
using Clock = std::function<int64_t()>;

int64_t currentTimeMillis();
Clock systemClock();

}  // namespace brelvox
