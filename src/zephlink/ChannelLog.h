#pragma once
// A channel's "channel.log": UTF-8 lines appended to the file, buffered until the next flush. Once
// closed it stays closed; writing or flushing then throws, like any other failure of the file.

#include <fstream>
#include <mutex>
#include <string>

namespace zephlink {

class ChannelLog {
 public:
  // Opens file for appending, creating it when missing; throws when it cannot be opened.
  void open(const std::string& file);
  bool isSet() const;
  void write(const std::string& line);
  void flush();
  void close();

 private:
  mutable std::mutex mutex_;
  std::ofstream stream_;
  bool set_ = false;
  std::string file_;
};

}  // namespace zephlink
