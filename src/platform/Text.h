#pragma once

#include <string_view>

namespace brelvox::text {

// Whether two texts are equal when ASCII letters are compared without their case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Without the characters up to and including the space at both ends (line breaks and tabs too).
std::string_view trim(std::string_view text);

}  // namespace brelvox::text
