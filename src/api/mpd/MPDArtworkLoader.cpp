// The cover of the playing song: one transfer at a time on a tracked thread, so the poll never waits,
// and only for the song playing, so a user holding Next costs one cover, not one per song skipped.
#include <algorithm>

#include "api/mpd/MPDConnection.h"
#include "api/mpd/MPDRemote.h"
#include "platform/images/Images.h"
#include "platform/Log.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

namespace {

Artwork diskImage() { return getCachedImage("/disk2.png", "256x256"); }

// The song changed, or the backend replaced its connection, while the cover was read: the rest of
// the transfer is not asked for, and it counts as no failure of the cover.
class TransferAbandoned : public std::runtime_error {
 public:
  TransferAbandoned() : std::runtime_error("cover transfer abandoned") {}
};

}  // namespace

Artwork MPDRemote::getArtwork() {
  {
    std::lock_guard lock(artworkMutex_);
    // Until the playing song's own cover is here, the placeholder: never the song before's.
    if (artworkImage_ && artworkFile_ == playingFile_) return artworkImage_;
  }
  return diskImage();
}

void MPDRemote::resetArtwork() {
  std::lock_guard lock(artworkMutex_);
  artworkFile_.reset();
  artworkImage_.reset();
  // A failed cover keeps its back-off: a reply that stalls until the poll gives up would otherwise
  // be asked for again at each reconnection.
}

bool MPDRemote::coverWanted(const std::string& file) const {
  if (artworkFile_ == file) return false;
  return !coverFailure_ || coverFailure_->file != file || clock_() >= coverFailure_->nextRetryAt;
}

void MPDRemote::maybeRefreshArtwork(const std::optional<std::string>& file) {
  {
    std::lock_guard lock(artworkMutex_);
    if (!file || file->empty()) {
      playingFile_.reset();
      artworkFile_.reset();
      artworkImage_.reset();
      return;
    }
    playingFile_ = file;
    if (loaderRunning_ || !coverWanted(*file)) return;
    loaderRunning_ = true;
  }
  auto self = weak_from_this().lock();
  if (!self) {
    runArtworkLoader();
    return;
  }
  TaskRunner::shared().run("MPD-Artwork-Loader", [self = std::move(self)] { self->runArtworkLoader(); });
}

void MPDRemote::loadArtworkBlocking(const std::string& file) {
  {
    std::lock_guard lock(artworkMutex_);
    playingFile_ = file;
    coverFailure_.reset();
  }
  loadCover(file);
}

void MPDRemote::runArtworkLoader() {
  for (;;) {
    std::string file;
    {
      std::lock_guard lock(artworkMutex_);
      if (interrupted_ || !playingFile_ || !coverWanted(*playingFile_)) {
        loaderRunning_ = false;
        return;
      }
      file = *playingFile_;
    }
    loadCover(file);
  }
}

void MPDRemote::failedCover(const std::string& file, const std::exception& failure) {
  log::failure("MPD-Artwork-Loader " + file, failure);
  std::lock_guard lock(artworkMutex_);
  const int64_t wait = coverFailure_ && coverFailure_->file == file
                           ? std::min(coverFailure_->retryAfterMs * 2, kCoverRetryCapMs)
                           : kCoverRetryMs;
  coverFailure_ = CoverFailure{file, wait, clock_() + wait};
}

void MPDRemote::refusedCover(const std::string& file, const std::exception& failure) {
  log::failure("MPD-Artwork-Loader " + file, failure);
  // The server would send the same again: this song is not asked for again at every poll.
  Artwork disk = diskImage();
  std::lock_guard lock(artworkMutex_);
  if (playingFile_ != file) return;
  artworkFile_ = file;
  artworkImage_ = std::move(disk);
}

void MPDRemote::loadCover(const std::string& file) {
  auto stillWanted = [this, &file] {
    std::lock_guard lock(artworkMutex_);
    return playingFile_ == file && !interrupted_;
  };
  try {
    auto bytes = fetchBinary("readpicture", file, stillWanted);
    if (!bytes || bytes->isEmpty()) bytes = fetchBinary("albumart", file, stillWanted);
    Artwork cover;
    if (bytes && !bytes->isEmpty()) {
      QImage image = decodeImage(*bytes);
      bytes.reset();
      if (!image.isNull()) cover = std::make_shared<const QImage>(resizeImage(image, "256x256"));
    }
    if (!cover) cover = diskImage();
    std::lock_guard lock(artworkMutex_);
    if (playingFile_ != file) return;
    artworkFile_ = file;
    artworkImage_ = std::move(cover);
    coverFailure_.reset();
  } catch (const TransferAbandoned&) {
  } catch (const SocketLimitError& e) {
    refusedCover(file, e);
  } catch (const MPDOutOfStepError& e) {
    refusedCover(file, e);
  } catch (const std::exception& e) {
    failedCover(file, e);
  }
}

std::optional<QByteArray> MPDRemote::fetchBinary(const std::string& command, const std::string& uri) {
  try {
    return fetchBinary(command, uri, [] { return true; });
  } catch (const TransferAbandoned&) {
    throw IoError("MPD connection replaced during " + command);
  }
}

std::optional<QByteArray> MPDRemote::fetchBinary(const std::string& command, const std::string& uri,
                                                 const std::function<bool()>& stillWanted) {
  auto connection = currentConnection();
  if (!connection) throw IoError("Not connected to MPD");
  QByteArray buffer;
  bool reopened = false;
  for (;;) {
    if (!stillWanted()) throw TransferAbandoned();
    std::lock_guard exchange(exchangeMutex_);
    // The loader starts again on the connection that replaced this one, if any.
    if (currentConnection() != connection) throw TransferAbandoned();
    try {
      switch (connection->binaryExchange(command, uri, buffer)) {
        case MPDConnection::BinaryStep::NoObject:
          return std::nullopt;
        case MPDConnection::BinaryStep::Done:
          return buffer;
        case MPDConnection::BinaryStep::More:
          continue;
      }
    } catch (const MPDProtocolException&) {
      if (reopened) throw;
      return std::nullopt;
    } catch (const SocketTimeoutError&) {
      throw;  // as for commands: a slow server is not asked again at once
    } catch (const SocketLimitError&) {
      throw;  // it would send the same object again
    } catch (const MPDOutOfStepError&) {
      throw;
    } catch (const IoError&) {
      if (reopened || interrupted_) throw;
      // The transfer starts again from the first byte on the reopened connection.
      reopened = true;
      buffer = QByteArray();
      connection->open();
    }
  }
}

}  // namespace brelvox
