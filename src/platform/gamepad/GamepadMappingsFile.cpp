/*
 * Copies a controller mappings file line by line into one string and stops before the first line
 * that would pass the byte cap or the mapping cap.
 */
#include "platform/gamepad/GamepadMappingsFile.h"

#include <fstream>

#include "platform/Log.h"

namespace brelvox::gamepad_mappings {

std::string readCapped(const std::string& path, size_t maxBytes, size_t maxMappings) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::string text;
  std::string line;
  size_t mappings = 0;
  bool cut = false;
  // Read a character at a time, so that a line longer than the cap is never held whole.
  while (file.good()) {
    line.clear();
    char c;
    while (file.get(c) && c != '\n' && line.size() <= maxBytes) line.push_back(c);
    // After a final line break the next read meets only the end of the file; leaving here keeps an
    // extra blank line out of the text.
    if (line.empty() && !file) break;
    // The 1 counts the line break appended below.
    if (line.size() > maxBytes || text.size() + line.size() + 1 > maxBytes) {
      cut = true;
      break;
    }
    const size_t start = line.find_first_not_of(" \t\r");
    const bool mapping = start != std::string::npos && line[start] != '#';
    if (mapping && mappings == maxMappings) {
      cut = true;
      break;
    }
    mappings += mapping ? 1 : 0;
    text += line;
    text += '\n';
  }
  if (cut)
    log::err("Gamepad mappings " + path + ": only the first " + std::to_string(mappings) + " mappings are used");
  return text;
}

}  // namespace brelvox::gamepad_mappings
