/*
 * Writes diagnostic text to stderr or stdout under one mutex that both streams share, and flushes
 * after each write so the text does not wait in a buffer.
 */
#include "platform/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace brelvox::log {

namespace {
std::mutex& lineMutex() {
  static std::mutex m;
  return m;
}

void write(FILE* stream, std::string_view text, bool newline) {
  std::lock_guard lock(lineMutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  if (newline) std::fputc('\n', stream);
  std::fflush(stream);
}
}  // namespace

void err(std::string_view line) { write(stderr, line, true); }
void errPart(std::string_view text) { write(stderr, text, false); }
void out(std::string_view line) { write(stdout, line, true); }

void failure(std::string_view context, const std::exception& e) { failure(context, e.what()); }

void failure(std::string_view context, std::string_view message) {
  // Joined first and written in one call, so no other thread's text falls between the context and
  // its message.
  std::string line(context);
  line += ": ";
  line += message;
  err(line);
}

}  // namespace brelvox::log
