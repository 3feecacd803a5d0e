#pragma once
// The player backend for a Music Player Daemon server.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include "api/MusicPlayerRemote.h"
#include "api/PlayerStateRecord.h"
#include "api/mpd/MPDProtocol.h"
#include "platform/Clock.h"
#include "platform/net/TcpSocket.h"
#include "platform/threads/FairMutex.h"

namespace brelvox {

class Settings;

// Limits of one connection attempt and of one exchange: a command from sending it to its "OK" or
// "ACK", or one chunk of a binary transfer. Tests shorten them.
struct MPDTimeouts {
  int connectMs = 5000;
  int exchangeMs = 5000;
};

// Polls and commands one server over one connection. Every exchange with the server is serialised on
// the backend's own lock, taken in the order of asking for each command and for each chunk of a cover,
// so no command waits for a whole cover; the connection has a second lock inside. A command's wait for
// the lock counts against its own deadline.
//
// One cover transfer at a time, for the song now playing: it runs on a tracked one-shot thread that
// holds the backend alive until it ends (so create it with std::make_shared; a backend that is not
// shared loads covers on the polling thread instead), gives up between two chunks once the song has
// changed, and keeps its result only for the song still playing. A cover that failed is asked for again
// after a back-off that doubles, not at every poll.
class MPDRemote : public MusicPlayerRemote, public std::enable_shared_from_this<MPDRemote> {
 public:
  class MPDConnection;
  // An "ACK" reply of the server; the message is the whole line.
  class MPDProtocolException : public IoError {
   public:
    using IoError::IoError;
  };
  // The server sent a line that is not the answer to the command sent: unsolicited, or garbage.
  class MPDOutOfStepError : public IoError {
   public:
    using IoError::IoError;
  };

  // Connects at once; a failed connection still gives a usable backend whose record is the error record.
  explicit MPDRemote(Settings& settings, Clock clock = systemClock());
  MPDRemote(Settings& settings, Clock clock, MPDTimeouts timeouts);
  ~MPDRemote() override;

  void configure(QWidget* parent) override;
  void enqueue(const TrackPtr& track) override;
  Artwork getArtwork() override;
  PlayerState getPlayerState() override;
  void next() override;
  void pause() override;
  void play() override;
  void previous() override;
  TrackList searchLibrary(const std::string& text) override;
  void setRepeat(bool on) override;
  void setShuffle(bool on) override;
  void setVolume(int volume) override;
  // Ends the exchange in progress at once; every later exchange and connection attempt fails at once.
  void interrupt() override;

  // Notes file as the song playing now and starts the loader when its cover is neither held nor
  // failed too recently, and no loader runs (a running one takes the new song when its turn ends).
  void maybeRefreshArtwork(const std::optional<std::string>& file);
  // Makes file the song playing and loads its cover on the calling thread; blocks for the whole transfer.
  void loadArtworkBlocking(const std::string& file);
  // One binary transfer, the way covers are fetched; nothing on an "ACK" reply, one reopen after
  // another I/O failure (not after a deadline, a cap or a line out of step). The lock is taken for each
  // chunk, so the poll's exchanges wait for one chunk at most, not for the whole object.
  std::optional<QByteArray> fetchBinary(const std::string& command, const std::string& uri);

  // The first retry of a failed cover comes this long after the failure; each further failure of the
  // same song doubles it, up to the cap.
  static constexpr int64_t kCoverRetryMs = 4000;
  static constexpr int64_t kCoverRetryCapMs = 64000;

 private:
  // (Re)connects with the settings and makes the error record of the outcome the kept record.
  Json mpdConnect();
  Json fetchState();
  // One exchange, with one reopen of the connection after an I/O failure (an "ACK" included), but not
  // after a deadline, a cap or a line out of step: the server was reached and would answer the same.
  // Each attempt runs onStart first, then hands each reply line to onLine.
  void exchange(const std::string& command, const std::function<void()>& onStart,
                const std::function<void(std::string&&)>& onLine);
  // Gives up between two chunks when stillWanted says no.
  std::optional<QByteArray> fetchBinary(const std::string& command, const std::string& uri,
                                        const std::function<bool()>& stillWanted);
  std::vector<std::string> send(const std::string& command);
  mpd::KeyValues sendKv(const std::string& command);
  std::vector<mpd::KeyValues> sendSongs(const std::string& command);
  // Sends a command whose failure is only printed.
  void sendQuietly(const char* operation, const std::string& command);
  void closeQuietly();
  // Drops the connection; an exchange still running on it ends at once instead of being waited for.
  void dropConnection();
  Json errorState(const std::optional<std::string>& message) const;
  void resetArtwork();
  // The loader: covers of the songs playing, one after another, until the one playing needs none.
  void runArtworkLoader();
  // The cover of file, kept only when file is still the song playing.
  void loadCover(const std::string& file);
  // Whether the cover of file is to be fetched now; under artworkMutex_.
  bool coverWanted(const std::string& file) const;
  // A cover the caps refused: the disk image is shown for that song until the connection is made again.
  void refusedCover(const std::string& file, const std::exception& failure);
  void failedCover(const std::string& file, const std::exception& failure);

  std::shared_ptr<MPDConnection> currentConnection() const;
  void setConnection(std::shared_ptr<MPDConnection> connection);

  Settings& settings_;
  Clock clock_;
  MPDTimeouts timeouts_;
  KeptRecord state_;

  mutable std::mutex connectionPointerMutex_;
  // Threads that took the connection before it was replaced finish their exchange on it.
  std::shared_ptr<MPDConnection> connection_;
  FairMutex exchangeMutex_;
  std::mutex connectMutex_;
  std::atomic<bool> interrupted_{false};

  mutable std::mutex artworkMutex_;
  // The file of the song in the last record fetched; getArtwork shows only that song's cover.
  std::optional<std::string> playingFile_;
  std::optional<std::string> artworkFile_;
  Artwork artworkImage_;
  bool loaderRunning_ = false;
  struct CoverFailure {
    std::string file;
    int64_t retryAfterMs = 0;
    int64_t nextRetryAt = 0;
  };
  std::optional<CoverFailure> coverFailure_;
};

}  // namespace brelvox
