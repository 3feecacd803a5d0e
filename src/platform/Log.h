#pragma once
// Diagnostic lines: each call writes one whole line, never interleaved with another thread's.

#include <exception>
#include <string_view>

namespace brelvox::log {

void err(std::string_view line);
// Writes text without a line break (a few lines of the program continue on the next write).
void errPart(std::string_view text);
void out(std::string_view line);
// The one line that stands for a stack trace: where it happened and the failure's message.
void failure(std::string_view context, const std::exception& e);
void failure(std::string_view context, std::string_view message);

// Runs f and prints any failure that escapes it, so none crosses a callback boundary (an event loop,
// a server's thread, a thread's entry).
template <typename F>
void guarded(std::string_view context, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    failure(context, e);
  } catch (...) {
    failure(context, "unknown failure");
  }
}

}  // namespace brelvox::log
