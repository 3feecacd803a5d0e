#pragma once
// The controller mappings a user may put beside the program. SDL adds each mapping by comparing it
// with every one before, so a long file would hold the thread that initialises SDL for minutes: only
// the head of the file is taken, in whole lines.

#include <cstddef>
#include <string>

namespace brelvox::gamepad_mappings {

inline constexpr size_t kMaxBytes = 1 << 20;
inline constexpr size_t kMaxMappings = 4000;

// The first whole lines of the file within maxBytes, of which at most maxMappings are mappings
// (comments and blank lines do not count); empty when it cannot be read. Says on standard error when
// the file was cut.
std::string readCapped(const std::string& path, size_t maxBytes = kMaxBytes, size_t maxMappings = kMaxMappings);

}  // namespace brelvox::gamepad_mappings
