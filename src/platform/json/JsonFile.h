#pragma once

#include <string>

#include "platform/json/Json.h"

namespace brelvox {

// Partial: read, but a value nested deeper than the bound was left out.
enum class JsonFileStatus { Read, Partial, Missing, Unreadable };

// Reads the whole file as UTF-8 and parses it as one JSON object; any failure gives an empty object.
// A value nested too deep is left out and the rest is read. status tells a missing file apart from one
// that exists but holds no JSON object, and from one read in part.
Json loadJSONObject(const std::string& path, JsonFileStatus* status = nullptr);

// Writes the object with two-space indentation and no final line break, whole or not at all, readable
// and writable by the owner alone from the moment the file exists. Returns false on failure.
bool saveJSONObject(const std::string& path, const Json& object);

}  // namespace brelvox
