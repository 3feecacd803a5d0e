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

// Polls and commands one server over one connection. Every exchange with the server (the artwork
// transfers included) is serialised on the backend's own lock; the connection has a second lock inside.
// Covers are loaded on tracked one-shot threads that hold the backend alive until they end, so create
// it with std::make_shared; a backend that is not shared loads covers on the polling thread instead.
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

  // Starts a loader for the cover of file unless it is shown already or being loaded.
  void maybeRefreshArtwork(const std::optional<std::string>& file);
  // The loader's work for one song file; blocks for the whole transfer.
  void loadArtworkBlocking(const std::string& file);
  // One binary transfer, the way covers are fetched; nothing on an "ACK" reply, one reopen after
  // another I/O failure (not after a deadline, a cap or a line out of step). The lock is taken for each
  // chunk, so the poll's exchanges wait for one chunk at most, not for the whole object.
  std::optional<QByteArray> fetchBinary(const std::string& command, const std::string& uri);

 private:
  // (Re)connects with the settings and makes the error record of the outcome the kept record.
  Json mpdConnect();
  Json fetchState();
  // One exchange, with one reopen of the connection after an I/O failure (an "ACK" included), but not
  // after a deadline, a cap or a line out of step: the server was reached and would answer the same.
  // Each attempt runs onStart first, then hands each reply line to onLine.
  void exchange(const std::string& command, const std::function<void()>& onStart,
                const std::function<void(std::string&&)>& onLine);
  std::vector<std::string> send(const std::string& command);
  mpd::KeyValues sendKv(const std::string& command);
  std::vector<mpd::KeyValues> sendSongs(const std::string& command);
  // Sends a command whose failure is only printed.
  void sendQuietly(const char* operation, const std::string& command);
  void closeQuietly();
  Json errorState(const std::optional<std::string>& message) const;
  void resetArtwork();
  // A cover the caps refused: the disk image is shown for that song until the connection is made again.
  void refusedCover(const std::string& file, const std::exception& failure);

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
  std::optional<std::string> artworkFile_;
  Artwork artworkImage_;
  std::optional<std::string> loadingArtworkFile_;
};

}  // namespace brelvox
