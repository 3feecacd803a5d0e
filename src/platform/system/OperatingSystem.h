#pragma once

#include <string>

namespace brelvox {

// The operating system's name in lower case ("linux", "windows 10", "mac os x"); BRELVOX_OS_NAME
// overrides it so the paths of other systems can be exercised.
std::string osName();
bool osIsWindows();
bool osIsMac();
bool osIsLinux();

// Where the settings file lives: the user's home folder.
std::string homeFolder();

}  // namespace brelvox
