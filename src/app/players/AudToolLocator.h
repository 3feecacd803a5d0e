#pragma once

#include <functional>
#include <string>

namespace brelvox {

class Settings;

// Finds the Audacious command-line tool before the backend is made, and stores it as audToolPath: on
// Windows the first installed copy when the key is absent; on Linux /usr/bin/audtool, else the copy
// stored in the executable, unpacked into a new temporary file and made executable.
void locateAudTool(Settings& settings, const std::string& osName,
                   const std::function<bool(const std::string&)>& exists = {});

// Unpacks the stored "/audtool" into a new temporary file and returns its absolute path. Throws on failure.
std::string unpackStoredAudTool();

}  // namespace brelvox
