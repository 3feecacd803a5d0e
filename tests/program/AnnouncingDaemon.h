#pragma once
// A server process that prints where it listens as its first line on standard output (Xvfb with
// -displayfd 1, dbus-daemon with --print-address=1). Ended by its pid when the object goes.

#include <string>
#include <vector>

#include <sys/types.h>

namespace brelvox::test {

class AnnouncingDaemon {
 public:
  AnnouncingDaemon(const std::vector<std::string>& words, int timeoutMs);
  ~AnnouncingDaemon();
  AnnouncingDaemon(const AnnouncingDaemon&) = delete;
  AnnouncingDaemon& operator=(const AnnouncingDaemon&) = delete;

  // Empty when the daemon did not start or said nothing in time.
  const std::string& announcement() const { return announcement_; }

 private:
  pid_t pid_ = -1;
  std::string announcement_;
};

}  // namespace brelvox::test
