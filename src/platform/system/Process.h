#pragma once

#include <optional>
#include <string>
#include <vector>

class QIODevice;

namespace brelvox {

// Reads the device to its end as UTF-8 text and closes it; any failure gives the empty text.
std::string readStreamToString(QIODevice& device);

// Runs the program with its arguments (no shell, inherited environment and folder) and returns its
// standard output; nullopt when it cannot be started or does not end. The exit code is not looked at.
std::optional<std::string> shellExec(const std::vector<std::string>& command, int timeoutMs = 30000);

}  // namespace brelvox
