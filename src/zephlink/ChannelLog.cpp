/*
 * Appends lines to one file under a mutex and turns stream failures into exceptions. A successful
 * open has to come first; after close, write, flush and a second close all throw because the
 * stream is no longer open.
 */
#include "zephlink/ChannelLog.h"

#include <stdexcept>

namespace zephlink {

void ChannelLog::open(const std::string& file) {
  std::lock_guard lock(mutex_);
  stream_.open(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!stream_) throw std::runtime_error("Cannot open " + file);
  file_ = file;
  // Reached only when the open succeeded and not reset by close, so isSet means "was opened", not
  // "can be written".
  set_ = true;
}

bool ChannelLog::isSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void ChannelLog::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (!stream_.is_open()) throw std::runtime_error("Log is closed: " + file_);
  stream_ << line << '\n';
  if (!stream_) throw std::runtime_error("Cannot write " + file_);
}

void ChannelLog::flush() {
  std::lock_guard lock(mutex_);
  if (!stream_.is_open()) throw std::runtime_error("Log is closed: " + file_);
  stream_.flush();
  if (!stream_) throw std::runtime_error("Cannot write " + file_);
}

void ChannelLog::close() {
  std::lock_guard lock(mutex_);
  if (!stream_.is_open()) throw std::runtime_error("Log is closed: " + file_);
  stream_.close();
  if (stream_.fail()) throw std::runtime_error("Cannot close " + file_);
}

}  // namespace zephlink
