// The cover of the playing song: loaded on a tracked thread per new song file, so the poll never waits.
#include "api/mpd/MPDConnection.h"
#include "api/mpd/MPDRemote.h"
#include "platform/images/Images.h"
#include "platform/Log.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

namespace {

Artwork diskImage() { return getCachedImage("/disk2.png", "256x256"); }

}  // namespace

Artwork MPDRemote::getArtwork() {
  {
    std::lock_guard lock(artworkMutex_);
    if (artworkImage_) return artworkImage_;
  }
  return diskImage();
}

void MPDRemote::resetArtwork() {
  std::lock_guard lock(artworkMutex_);
  artworkFile_.reset();
  artworkImage_.reset();
  loadingArtworkFile_.reset();
}

void MPDRemote::maybeRefreshArtwork(const std::optional<std::string>& file) {
  {
    std::lock_guard lock(artworkMutex_);
    if (!file || file->empty()) {
      artworkFile_.reset();
      artworkImage_.reset();
      return;
    }
    if (artworkFile_ == file || loadingArtworkFile_ == file) return;
    loadingArtworkFile_ = file;
  }
  auto self = weak_from_this().lock();
  if (!self) {
    loadArtworkBlocking(*file);
    return;
  }
  TaskRunner::shared().run("MPD-Artwork-Loader", [self = std::move(self), song = *file] {
    self->loadArtworkBlocking(song);
  });
}

void MPDRemote::refusedCover(const std::string& file, const std::exception& failure) {
  log::failure("MPD-Artwork-Loader " + file, failure);
  // The server would send the same again: this song is not asked for again at every poll.
  Artwork disk = diskImage();
  std::lock_guard lock(artworkMutex_);
  if (loadingArtworkFile_ != file) return;
  artworkFile_ = file;
  artworkImage_ = std::move(disk);
}

void MPDRemote::loadArtworkBlocking(const std::string& file) {
  try {
    auto bytes = fetchBinary("readpicture", file);
    if (!bytes || bytes->isEmpty()) bytes = fetchBinary("albumart", file);
    Artwork cover;
    if (bytes && !bytes->isEmpty()) {
      QImage image = decodeImage(*bytes);
      if (!image.isNull()) cover = std::make_shared<const QImage>(resizeImage(image, "256x256"));
    }
    if (!cover) cover = diskImage();
    std::lock_guard lock(artworkMutex_);
    artworkFile_ = file;
    artworkImage_ = std::move(cover);
  } catch (const SocketLimitError& e) {
    refusedCover(file, e);
  } catch (const MPDOutOfStepError& e) {
    refusedCover(file, e);
  } catch (const std::exception& e) {
    log::failure("MPD-Artwork-Loader " + file, e);
  }
  std::lock_guard lock(artworkMutex_);
  if (loadingArtworkFile_ == file) loadingArtworkFile_.reset();
}

std::optional<QByteArray> MPDRemote::fetchBinary(const std::string& command, const std::string& uri) {
  auto connection = currentConnection();
  if (!connection) throw IoError("Not connected to MPD");
  QByteArray buffer;
  bool reopened = false;
  for (;;) {
    std::lock_guard exchange(exchangeMutex_);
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
