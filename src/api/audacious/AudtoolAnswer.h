#pragma once
// The audtool command line of one run and the reading of its answer into a player-state record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox::audtool {

// The queries that end every run, in the order audtool answers them: the artist and title fields, each
// followed by the song's length in milliseconds as its end mark, then the six values, one line each.
const std::vector<std::string>& stateQueries();

// The tool, then the action arguments, then the queries.
std::vector<std::string> buildCommand(const std::string& audToolPath, const std::vector<std::string>& actions);

// The record of one answer. The last six non-empty lines are the values; before them come the artist and
// the title, each with its line breaks and ended by the length line, which the title's end mark gives. A
// blank answer gives the error record titled noConnectionTitle. A bad duration or position is printed
// and reads 0. Throws ProcessRunError when fewer than six value lines or no two end marks came.
Json parseAnswer(std::string_view answer, int64_t nowMillis, const std::string& noConnectionTitle);

}  // namespace brelvox::audtool
