#include "api/mpd/MPDConnection.h"

#include <algorithm>
#include <cctype>

#include <QString>

#include "api/mpd/MPDProtocol.h"
#include "platform/Text.h"

namespace brelvox {

namespace {

constexpr int64_t kPieceSize = 8192;

// Drops every CR. Text on the wire is UTF-8; bytes that are not are read as U+FFFD, so no invalid text
// travels on.
void cleanLine(std::string& line) {
  if (line.find('\r') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  unsigned char high = 0;
  for (char c : line) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return;
  QByteArray bytes = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).toUtf8();
  line.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

MPDRemote::MPDConnection::MPDConnection(std::string host, std::optional<std::string> password, int port,
                                        MPDTimeouts timeouts)
    : host_(std::move(host)), password_(std::move(password)), port_(port), timeouts_(timeouts) {}

MPDRemote::MPDConnection::~MPDConnection() { close(); }

std::string MPDRemote::MPDConnection::quote(const std::optional<std::string>& text) {
  return mpd::quote(text.value_or(""));
}

bool MPDRemote::MPDConnection::isOpen() const {
  std::lock_guard lock(mutex_);
  return socket_ && socket_->isOpen();
}

void MPDRemote::MPDConnection::open() {
  std::lock_guard lock(mutex_);
  close();
  socket_ = std::make_unique<TcpSocket>();
  socket_->setReadTimeout(timeouts_.readMs);
  socket_->connect(host_, port_, timeouts_.connectMs);
  auto greeting = readLine();
  if (!greeting || !greeting->starts_with("OK MPD")) {
    close();
    throw IoError("Invalid MPD greeting: " + greeting.value_or("null"));
  }
  if (password_ && !password_->empty()) command("password " + quote(password_));
}

void MPDRemote::MPDConnection::close() {
  std::lock_guard lock(mutex_);
  if (socket_) socket_->close();
  socket_.reset();
}

void MPDRemote::MPDConnection::writeCommand(const std::string& command) {
  if (!isOpen()) throw IoError("MPD socket not open");
  // The protocol has no way to quote a line break: one inside an argument would start a second command.
  if (command.find('\n') != std::string::npos)
    throw std::invalid_argument("MPD command contains a line break");
  socket_->write(command);
  socket_->write("\n");
  socket_->flush();
}

std::optional<std::string> MPDRemote::MPDConnection::readLine() {
  auto line = socket_->readLine();
  if (line) cleanLine(*line);
  return line;
}

// Failure texts are printed and become the record's title, which every remote sees: the password's
// argument never goes into one.
std::string MPDRemote::MPDConnection::shownCommand(const std::string& command) {
  return command.starts_with("password ") ? std::string("password") : command;
}

std::vector<std::string> MPDRemote::MPDConnection::command(const std::string& command) {
  std::lock_guard lock(mutex_);
  writeCommand(command);
  std::vector<std::string> lines;
  lines.reserve(32);
  for (;;) {
    auto line = readLine();
    if (!line) throw IoError("MPD connection closed during command: " + shownCommand(command));
    if (*line == "OK") return lines;
    if (line->starts_with("ACK")) throw MPDProtocolException(*line);
    lines.push_back(std::move(*line));
  }
}

void MPDRemote::MPDConnection::readFully(QByteArray& buffer, int64_t n) {
  // Grows with the bytes that arrive rather than trusting the announced length up front.
  int64_t missing = n;
  while (missing > 0) {
    const int64_t piece = std::min(missing, kPieceSize);
    const qsizetype at = buffer.size();
    buffer.resize(at + piece);
    size_t got = socket_->read(buffer.data() + at, static_cast<size_t>(piece));
    buffer.resize(at + static_cast<qsizetype>(got));
    if (got == 0) throw IoError("EOF during binary read, missing " + std::to_string(missing) + " bytes");
    missing -= static_cast<int64_t>(got);
  }
}

MPDRemote::MPDConnection::Chunk MPDRemote::MPDConnection::readBinaryReply(const std::string& request,
                                                                         QByteArray& buffer) {
  Chunk chunk;
  for (;;) {
    auto line = readLine();
    // The reply ends only with "OK"; a stream that ends first is a broken transfer, not an empty one.
    if (!line) throw IoError("MPD connection closed during command: " + request);
    if (*line == "OK") return chunk;
    if (line->starts_with("ACK")) throw MPDProtocolException(*line);
    auto pair = mpd::splitKeyValue(*line);
    if (!pair) continue;
    const auto& [key, value] = *pair;
    if (text::equalsIgnoreCase(key, "size")) {
      chunk.size = mpd::parseDecimal(value);
    } else if (text::equalsIgnoreCase(key, "binary")) {
      const int64_t n = mpd::parseDecimal(value);
      if (n < 0) throw IoError("Bad binary length: " + std::string(value));
      chunk.lastLength = n;
      readFully(buffer, n);
      // The data is followed by a line end: LF, or CR LF.
      if (socket_->readByte() == '\r') socket_->readByte();
    }
  }
}

std::optional<QByteArray> MPDRemote::MPDConnection::binaryCommand(const std::string& command,
                                                                  const std::string& uri) {
  std::lock_guard lock(mutex_);
  if (!isOpen()) throw IoError("MPD socket not open");
  QByteArray buffer;
  for (;;) {
    const std::string request =
        command + " " + quote(uri) + " \"" + std::to_string(static_cast<int64_t>(buffer.size())) + "\"";
    writeCommand(request);
    Chunk chunk;
    try {
      chunk = readBinaryReply(request, buffer);
    } catch (const mpd::NumberFormatError&) {
      // The rest of the reply is unread: later exchanges would take it for their own answer.
      close();
      throw;
    }
    if (!chunk.size) return std::nullopt;
    if (buffer.size() >= *chunk.size) return buffer;
    if (!chunk.lastLength || *chunk.lastLength == 0) return buffer;
  }
}

}  // namespace brelvox
