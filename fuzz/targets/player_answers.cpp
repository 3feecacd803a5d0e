// What the player tools print, read into state records: the first byte picks audtool, osascript or
// cscript, the rest is the tool's whole answer.
#include "FuzzInput.h"
#include "api/ProcessLauncher.h"
#include "api/audacious/AudtoolAnswer.h"
#include "api/itunes/OSAScriptAnswer.h"
#include "api/itunes/VBScriptAnswer.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view answer = fuzz::asText(data + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        fuzz::printed(audtool::parseAnswer(answer, 1700000000000, "No connection"));
        break;
      case 1: fuzz::printed(osascript::parseAnswer(answer, 1700000000000)); break;
      default:
        vbscript::normaliseBooleans(answer);
        fuzz::printed(vbscript::parseAnswer(answer, 1700000000000, "No connection"));
        break;
    }
  } catch (const ProcessRunError&) {
  }
  return 0;
}
