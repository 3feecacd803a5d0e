#include "api/mpd/MPDRemote.h"

#include <chrono>
#include <set>

#include "api/mpd/MPDConnection.h"
#include "api/mpd/MPDMusicTrack.h"
#include "platform/Log.h"
#include "platform/json/Settings.h"

namespace brelvox {

namespace {

const char* const kNoConnection = "No MPD Connection";

std::string flag(bool on) { return on ? "\"1\"" : "\"0\""; }

}  // namespace

MPDRemote::MPDRemote(Settings& settings, Clock clock) : MPDRemote(settings, std::move(clock), MPDTimeouts{}) {}

// Connects at once, so construction waits for the server. A failure does not throw but is left in
// the record.
MPDRemote::MPDRemote(Settings& settings, Clock clock, MPDTimeouts timeouts)
    : settings_(settings), clock_(std::move(clock)), timeouts_(timeouts), state_(clock_) {
  mpdConnect();
}

MPDRemote::~MPDRemote() { closeQuietly(); }

// The returned copy keeps the connection alive even if another thread replaces it meanwhile.
std::shared_ptr<MPDRemote::MPDConnection> MPDRemote::currentConnection() const {
  std::lock_guard lock(connectionPointerMutex_);
  return connection_;
}

void MPDRemote::setConnection(std::shared_ptr<MPDConnection> connection) {
  std::shared_ptr<MPDConnection> previous;
  {
    std::lock_guard lock(connectionPointerMutex_);
    previous = std::exchange(connection_, std::move(connection));
  }
  // previous is released here, outside the pointer's lock; its last holder closes it.
}

void MPDRemote::closeQuietly() {
  std::shared_ptr<MPDConnection> old;
  {
    std::lock_guard lock(connectionPointerMutex_);
    old = std::exchange(connection_, nullptr);
  }
  // The pointer's lock is free by now. Closing may wait for a running exchange, and interrupt,
  // which could end that exchange, needs that lock to find the connection.
  if (!old) return;
  try {
    old->close();  // waits for an exchange still running on it
  } catch (const std::exception&) {
  }
}

void MPDRemote::dropConnection() {
  std::shared_ptr<MPDConnection> old;
  {
    std::lock_guard lock(connectionPointerMutex_);
    old = std::exchange(connection_, nullptr);
  }
  // A cover chunk may hold the connection's lock on a server that stopped answering: waiting for it
  // would hold up the error record. The last holder closes the socket.
  if (old) old->interrupt();
}

Json MPDRemote::errorState(const std::optional<std::string>& message) const {
  return record::makeErrorRecord(message.value_or(kNoConnection), clock_());
}

// Stores a record from makeErrorRecord in either case: after success it bears the title "No MPD
// Connection" with the server's repeat and shuffle, until a fetch replaces it. Callers therefore
// tell success by currentConnection, not by the record.
Json MPDRemote::mpdConnect() {
  std::lock_guard connecting(connectMutex_);
  closeQuietly();
  resetArtwork();
  std::string title = kNoConnection;
  bool repeat = false, shuffle = false;
  try {
    auto connection = std::make_shared<MPDConnection>(settings_.getString("mpdServer", "127.0.0.1"),
                                                      settings_.getString("mpdPassword", ""),
                                                      static_cast<int>(settings_.getInt("mpdPort", 6600)), timeouts_);
    // Published before it is opened, so that interrupt can reach a connect still in progress and
    // sendKv finds the connection below.
    setConnection(connection);
    // interrupt() sets the flag before it looks for the connection: one of the two sees the other.
    if (interrupted_) connection->interrupt();
    connection->open();
    auto status = sendKv("status");
    repeat = status.get("repeat") == "1";
    shuffle = status.get("random") == "1";
  } catch (const std::exception& e) {
    // MPDProtocolException is itself an IoError, so it has to be tested first.
    const char* kind = dynamic_cast<const MPDProtocolException*>(&e) ? "MPD Protocol Exception: "
                       : dynamic_cast<const IoError*>(&e)            ? "MPD Connection Exception: "
                                                                     : "MPD Exception: ";
    log::err(kind + std::string(e.what()));
    title = mpd::stripPrefix(std::string(e.what()));
    repeat = shuffle = false;
    setConnection(nullptr);
  }
  Json r = record::makeErrorRecord(title, clock_());
  r["repeat"] = repeat;
  r["shuffle"] = shuffle;
  state_.set(r);
  return r;
}

void MPDRemote::exchange(const std::string& command, const std::function<void()>& onStart,
                         const std::function<void(std::string&&)>& onLine) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.exchangeMs);
  std::unique_lock exchange(exchangeMutex_, std::defer_lock);
  if (!exchange.try_lock_until(limit))
    throw SocketTimeoutError("MPD gave no complete answer to " + command.substr(0, command.find(' ')) +
                             " within " + std::to_string(timeouts_.exchangeMs) + " ms");
  auto connection = currentConnection();
  if (!connection) throw IoError("Not connected to MPD");
  try {
    onStart();
    connection->command(command, onLine, limit);
  } catch (const SocketTimeoutError&) {
    // The server was reached and is too slow: sending again would double the wait, and might run the
    // command twice.
    throw;
  } catch (const SocketLimitError&) {
    throw;  // it would send the same reply again
  } catch (const MPDOutOfStepError&) {
    throw;
  } catch (const IoError&) {
    if (interrupted_) throw;
    connection->open(limit);
    onStart();
    connection->command(command, onLine, limit);
  }
}

std::vector<std::string> MPDRemote::send(const std::string& command) {
  std::vector<std::string> lines;
  exchange(command, [&] { lines.clear(); }, [&](std::string&& line) { lines.push_back(std::move(line)); });
  return lines;
}

void MPDRemote::interrupt() {
  interrupted_ = true;
  if (auto connection = currentConnection()) connection->interrupt();
}

mpd::KeyValues MPDRemote::sendKv(const std::string& command) {
  mpd::KeyValues reply;
  exchange(command, [&] { reply = {}; }, [&](std::string&& line) { mpd::addPair(reply, line); });
  return reply;
}

std::vector<mpd::KeyValues> MPDRemote::sendSongs(const std::string& command) {
  return mpd::parseSongs(send(command));
}

void MPDRemote::sendQuietly(const char* operation, const std::string& command) {
  try {
    send(command);
  } catch (const std::exception& e) {
    log::failure(std::string("MPDRemote ") + operation, e);
  }
}

PlayerState MPDRemote::getPlayerState() {
  return state_.getOrFetch([this] { return fetchState(); });
}

Json MPDRemote::fetchState() {
  if (!currentConnection()) {
    Json connected = mpdConnect();
    if (!currentConnection()) return connected;
  }
  try {
    auto status = sendKv("status");
    auto song = sendKv("currentsong");
    Json r = mpd::buildStateRecord(status, song, clock_());
    maybeRefreshArtwork(song.get("file"));
    return r;
  } catch (const std::exception& e) {
    Json failed = errorState(std::string(e.what()));
    dropConnection();
    return failed;
  }
}

void MPDRemote::next() { sendQuietly("next", "next"); }
// The argument matters: a bare "pause" toggles, so a second call would start the music again.
void MPDRemote::pause() { sendQuietly("pause", "pause " + flag(true)); }
void MPDRemote::play() { sendQuietly("play", "play"); }
void MPDRemote::previous() { sendQuietly("previous", "previous"); }
void MPDRemote::setRepeat(bool on) { sendQuietly("setRepeat", "repeat " + flag(on)); }
void MPDRemote::setShuffle(bool on) { sendQuietly("setShuffle", "random " + flag(on)); }

// Not compared with the kept record: a volume sent since it was fetched makes it stale, and the caller
// (the hub) compares with what it last sent.
void MPDRemote::setVolume(int volume) {
  if (!currentConnection()) return;
  sendQuietly("setVolume", "setvol " + MPDConnection::quote(std::to_string(record::clampVolume(volume))));
}

TrackList MPDRemote::searchLibrary(const std::string& text) {
  std::vector<TrackPtr> tracks;
  try {
    // The field offers titles and artists: the songs whose title matches, then those found only by
    // their artist.
    std::set<std::string> listed;
    for (const char* tag : {"title", "artist"}) {
      for (const auto& song : sendSongs(std::string("search ") + tag + " " + MPDConnection::quote(text))) {
        std::string file = song.get("file").value_or("");
        // A song matching by title and by artist is listed once, at its place among the titles.
        if (!listed.insert(file).second) continue;
        tracks.push_back(std::make_shared<const MPDMusicTrack>(song.get("Artist").value_or(""),
                                                               song.get("Title").value_or(""), std::move(file)));
      }
    }
  } catch (const std::exception& e) {
    log::failure("MPDRemote searchLibrary", e);
    // If the artist search fails, the title matches go too: the result is complete or empty.
    tracks.clear();
  }
  return tracks;
}

void MPDRemote::enqueue(const TrackPtr& track) {
  // A track that came from another player has no file name for this server and is ignored.
  auto song = std::dynamic_pointer_cast<const MPDMusicTrack>(track);
  if (!song) return;
  sendQuietly("enqueue", "add " + MPDConnection::quote(song->file()));
}

}  // namespace brelvox
