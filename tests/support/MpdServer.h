#pragma once
// A real Music Player Daemon for tests and benchmarks: a generated music folder (tagged FLAC files made
// with sox and flac, covers made with ImageMagick) and an mpd bound to 127.0.0.1 on a free port, with
// null output, the software mixer and its own database and state files. The temporary folder is removed
// and mpd is ended by its pid when the object goes, or by the kernel when the thread that made it dies.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include <sys/types.h>

class QTemporaryDir;

namespace brelvox::test {

class MpdServer {
 public:
  struct Options {
    // Empty: no password, every client may do everything. Otherwise clients without it may do nothing.
    std::string password;
    // Bytes of a picture of noise embedded in "bench/big.flac" (0: no such song).
    int bigPictureBytes = 0;
    // How many songs carry that picture: bigPictureFile(0) to bigPictureFile(n - 1).
    int bigPictureSongs = 1;
  };

  // The songs every server has: file, artist, title.
  struct Song {
    const char* file;
    const char* artist;
    const char* title;
  };
  static const std::vector<Song>& songs();
  // "alpha/sunrise.flac": an embedded 1000 x 500 red picture, and a green cover file beside it.
  static constexpr const char* kEmbedded = "alpha/sunrise.flac";
  // "beta/moonlight.flac": no embedded picture, a blue cover file in its folder.
  static constexpr const char* kFolderCover = "beta/moonlight.flac";
  // "gamma/silence.flac": neither.
  static constexpr const char* kNoCover = "gamma/silence.flac";
  static constexpr const char* kBigPicture = "bench/big.flac";
  // kBigPicture, then "bench/big2.flac", "bench/big3.flac", ...
  static std::string bigPictureFile(int index);

  MpdServer();
  explicit MpdServer(Options options);
  ~MpdServer();
  MpdServer(const MpdServer&) = delete;
  MpdServer& operator=(const MpdServer&) = delete;

  // False, with error() telling why, when the folder or the server could not be made.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // Ends the server at once (SIGKILL by its pid), as a crash would.
  void kill();
  // Starts it again on the same port with the same files; true once it greets.
  bool start();
  bool running();
  // SIGSTOP and SIGCONT by its pid: a server that stops answering, with its connections open.
  void freeze();
  void thaw();

  // Runs mpc against this server (with the password) and returns its standard output, or nullopt when
  // it failed.
  std::optional<std::string> mpc(const QStringList& args) const;

 private:
  bool makeMusic();
  bool writeConfig();
  bool waitUntilGreeting(int timeoutMs);

  Options options_;
  std::unique_ptr<QTemporaryDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace brelvox::test
