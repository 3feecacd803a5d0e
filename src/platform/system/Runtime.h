#pragma once
// Where the program runs from, and where the game-controller input finds its native files
// (gamecontrollerdb.txt and plug-ins in a "natives" folder beside the executable).

#include <string>

namespace brelvox::runtime {

// Takes the executable's folder as the runtime home unless BRELVOX_HOME already names one; then names
// a "natives" sub-folder, when there is one, as the controller plug-in folder and appends it to the
// native search path (BRELVOX_NATIVE_PATH, ";"-separated).
void initialise(const std::string& executableFolder);

std::string homeFolder();
std::string nativesFolder();     // empty when there is none
std::string nativeSearchPath();

}  // namespace brelvox::runtime
