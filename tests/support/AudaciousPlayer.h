#pragma once
// A real Audacious for tests: started headless under its own D-Bus session (dbus-run-session) with a
// temporary home and XDG folders, SDL output on SDL's dummy driver so no sound device is needed, and
// three generated 30-second FLAC songs with artist, album and title tags. The bus address is put into
// this process's environment, so every audtool started from here reaches this player. Audacious is
// stopped by its pid, the folder removed and the bus address put back when the object goes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <sys/types.h>

class QTemporaryDir;

namespace brelvox::test {

class AudaciousPlayer {
 public:
  struct Song {
    const char* artist;
    const char* album;
    const char* title;
  };
  static const std::vector<Song>& songs();
  static constexpr int kSongSeconds = 30;

  // Starts the player with an empty playlist.
  AudaciousPlayer();
  ~AudaciousPlayer();
  AudaciousPlayer(const AudaciousPlayer&) = delete;
  AudaciousPlayer& operator=(const AudaciousPlayer&) = delete;

  // False, with error() telling why, when the songs or the player could not be made.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Adds the songs to the playlist and plays the first; true once it plays.
  bool playSongs();

  // The player's process id, for tests that stop and continue it.
  pid_t pid() const { return playerPid_; }

  // Runs audtool with the arguments against this player; its standard output, or nullopt on failure.
  std::optional<std::string> audtool(const std::vector<std::string>& args) const;
  // Waits until audtool with the arguments prints expected (trimmed).
  bool waitFor(const std::vector<std::string>& args, const std::string& expected, int timeoutMs = 10000) const;

 private:
  bool makeSongs();
  bool start();
  void stop();
  QString registryPath() const;
  bool chooseSdlOutput();

  std::unique_ptr<QTemporaryDir> dir_;
  std::optional<std::string> previousBus_;
  pid_t sessionPid_ = -1;
  pid_t playerPid_ = -1;
  std::string error_;
};

}  // namespace brelvox::test
