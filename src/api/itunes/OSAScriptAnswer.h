#pragma once
// The osascript command line of one run and the reading of its one-line answer into a record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox::osascript {

// The script line that asks iTunes for the eight values, in the order they are read.
extern const char* const kValueQuery;

// "osascript" with the four script lines: address iTunes, the command, the value query, the end.
std::vector<std::string> buildCommand(const std::string& command);

// The record of one answer: comma-separated values, empty ones skipped, each trimmed. A missing artist,
// title, duration or position, or a bad number among them, is printed and reads "" or 0; a missing
// player state throws ProcessRunError.
Json parseAnswer(std::string_view answer, int64_t nowMillis);

}  // namespace brelvox::osascript
