// A remote's text as the event websocket and the relay take it: parsed as JSON, then, when it is an
// object, applied as a command message to a recording application.
#include "FuzzInput.h"
#include "app/CommandMessage.h"
#include "support/FakeApplication.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test::FakeApplication application;
  std::optional<Json> message = json::parse(fuzz::asText(data, size));
  if (!message) return 0;
  // What parse accepts must print and read back as the same value.
  if (json::parse(message->dump()) != *message) std::abort();
  if (!message->is_object()) return 0;
  try {
    applyCommandMessage(application, *message);
  } catch (const std::exception&) {
    // Both callers catch and print a failing command.
  }
  application.clearCalls();
  return 0;
}
