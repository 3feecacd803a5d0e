/*
 * Checks that a very long controller mappings file is read only up to a limit of bytes and
 * mappings, and always in whole lines. The first case calls the reader directly with small limits;
 * the second writes such a file into the natives folder, starts SDL through an environment and
 * asks SDL which mappings it knows. The second works only while SDL has not yet been started in
 * the process, and is skipped otherwise.
 */
#include "platform/gamepad/GamepadMappingsFile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <QDir>
#include <QTemporaryDir>
#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/gamepad/GamepadInput.h"
#include "platform/gamepad/GamepadInputSdl.h"
#include "platform/system/Runtime.h"

namespace brelvox {
namespace {

// Makes a distinct valid line for each number. The GUID always has 8 + 8 + 4 + 12 = 32 digits, and
// the buffer has one more place for the terminator.
std::string mapping(int i) {
  char guid[33];
  std::snprintf(guid, sizeof guid, "03000000%08x0000%012x", i, i);
  return std::string(guid) + ",Pad " + std::to_string(i) + ",a:b0,b:b1,platform:" + SDL_GetPlatform() + ",";
}

// Counts line ends, so a last line without one would not be counted.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(GamepadMappingsFile, OnlyTheHeadOfALongFileIsTakenInWholeLines) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("db.txt").toStdString();
  struct Case {
    const char* what;
    std::string content;
    size_t maxBytes, maxMappings, expectedLines;
  };
  std::string many, comments, longLine(5000, 'x');
  for (int i = 0; i < 200'000; ++i) many += mapping(i) + "\n";
  for (int i = 0; i < 10; ++i) comments += "# comment\n\n";
  // The ten comments each bring a blank line, so 20 lines plus one mapping make 21. For the byte
  // cap, a first line of 64 characters and its end take 65 bytes, and 1000 / 65 gives 15 whole
  // lines.
  const Case cases[] = {
      {"mappings past the count", many, gamepad_mappings::kMaxBytes, 100, 100},
      {"comments and blanks do not count", comments + mapping(1) + "\n" + mapping(2) + "\n", 1 << 20, 1, 21},
      {"bytes past the cap", many, 1000, 1'000'000, 1000 / (mapping(0).size() + 1)},
      {"a line longer than the cap", longLine + "\n" + mapping(1) + "\n", 1000, 10, 0},
      {"a last line without its end", mapping(1) + "\n" + mapping(2), 1 << 20, 10, 2},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const std::string text = gamepad_mappings::readCapped(path, c.maxBytes, c.maxMappings);
    EXPECT_EQ(lines(text), c.expectedLines) << c.what;
    EXPECT_LE(text.size(), c.maxBytes) << c.what;
    // The last character is left out of the comparison, because the reader ends a final line that
    // had no end of its own. An empty result compares nothing.
    EXPECT_EQ(c.content.compare(0, text.size() ? text.size() - 1 : 0, text, 0, text.size() ? text.size() - 1 : 0), 0)
        << c.what << ": the head of the file, unchanged";
  }
  EXPECT_EQ(gamepad_mappings::readCapped(dir.filePath("none.txt").toStdString()), "");
}

TEST(GamepadMappingsFile, AFileOfTwoHundredThousandMappingsGivesSdlItsHeadOnly) {
  {
    // The lock is held only for this check and is free again before the environment is created.
    auto held = gamepad_sdl::lock();
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER)) GTEST_SKIP() << "SDL was set up earlier in this process";
  }
  QTemporaryDir home;
  ASSERT_TRUE(QDir(home.path()).mkdir("natives"));
  {
    std::ofstream db(QDir(home.path()).filePath("natives/gamecontrollerdb.txt").toStdString());
    for (int i = 0; i < 200'000; ++i) db << mapping(i) << "\n";
  }
  unsetenv("BRELVOX_HOME");  // NOLINT(concurrency-mt-unsafe): no other thread reads it yet
  runtime::initialise(home.path().toStdString());
  GamepadEnvironment env;
  auto held = gamepad_sdl::lock();
  // Must be called with the lock held, which stays in place for the SDL queries below.
  ASSERT_TRUE(gamepad_sdl::ensureInitialisedLocked());
  auto known = [](int i) {
    // The first 32 characters of a line are its GUID. SDL gives null for an unknown one, and
    // otherwise a string the caller has to free.
    char* text = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(mapping(i).substr(0, 32).c_str()));
    const bool found = text != nullptr;
    SDL_free(text);
    return found;
  };
  EXPECT_TRUE(known(0));
  // Numbers start at 0, so the last mapping taken is the limit less one and the limit itself is
  // the first left out.
  EXPECT_TRUE(known(static_cast<int>(gamepad_mappings::kMaxMappings) - 1));
  EXPECT_FALSE(known(static_cast<int>(gamepad_mappings::kMaxMappings)));
  EXPECT_FALSE(known(199'999));
}

}  // namespace
}  // namespace brelvox
