#pragma once
// The audtool command line of one run and the reading of its answer into a player-state record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace brelvox::audtool {

// The seven queries that end every run, in the order audtool answers them, one line each.
const std::vector<std::string>& stateQueries();

// The tool, then the action arguments, then the seven queries.
std::vector<std::string> buildCommand(const std::string& audToolPath, const std::vector<std::string>& actions);

// Artist and title from the song line: with " - " in it, the text before the first and after the last
// " - ", trimmed, so hyphens inside names stay; otherwise no artist and the whole line as title.
struct Song {
  std::string artist;
  std::string title;
};
Song splitSong(std::string_view line);

// The record of one answer. The last six non-empty lines are the values after the song, and the song
// is everything before them, line breaks in a title included. A blank answer gives the error record
// titled noConnectionTitle. A bad duration or position is printed and reads 0. Throws ProcessRunError
// when fewer than six value lines came.
Json parseAnswer(std::string_view answer, int64_t nowMillis, const std::string& noConnectionTitle);

}  // namespace brelvox::audtool
