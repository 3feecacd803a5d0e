#pragma once
// The osascript command line of one run and the reading of its one-line answer into a record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox::osascript {

// The script lines of a handler that escapes a name for the answer: a backslash, a comma, a line feed
// and a carriage return become \\, \, (backslash comma), \n and \r, so the answer stays one line whose
// only bare commas are the ones between values.
const std::vector<std::string>& escapeHandler();

// The script line that asks iTunes for the eight values, in the order they are read, the two names
// escaped by the handler.
extern const char* const kValueQuery;

// "osascript" with the script lines, each after its "-e": the escape handler, then address iTunes, the
// command, the value query, the end.
std::vector<std::string> buildCommand(const std::string& command);

// The record of one answer: values separated by bare commas, each trimmed, the names unescaped. A
// missing artist, title, duration or position, or a bad number among them, is printed and reads "" or
// 0; a missing player state throws ProcessRunError.
Json parseAnswer(std::string_view answer, int64_t nowMillis);

}  // namespace brelvox::osascript
