#pragma once
// The script of one VBScript run and the reading of what cscript prints into a record.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace brelvox::vbscript {

// Printed by the script on a line of its own before the state, so cscript's banner can be told apart.
extern const char* const kMarker;

// The fixed header, the command, and the fixed footer that prints the state as one JSON object, its
// names escaped by the function that ends the footer; lines end with CR LF and the footer has no line
// end after it.
std::string buildScript(std::string_view command);

// Unquoted true and false in any letter case become JSON booleans; everything else stays as it is.
std::string normaliseBooleans(std::string_view text);

// Every \u escape of a UTF-16 surrogate without its partner becomes \uFFFD, which a JSON reader takes;
// everything else stays as it is.
std::string mendLoneSurrogates(std::string_view text);

// The record of one answer: the text after the first marker (or all of it), trimmed. An object there,
// with "lastStateFetch" added, is the record; any other text gives the error record titled
// noConnectionTitle. Throws ProcessRunError when the text begins with "{" but does not parse.
Json parseAnswer(std::string_view answer, int64_t nowMillis, const std::string& noConnectionTitle);

}  // namespace brelvox::vbscript
