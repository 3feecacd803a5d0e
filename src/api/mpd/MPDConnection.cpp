#include "api/mpd/MPDConnection.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <QString>

#include "api/mpd/MPDProtocol.h"
#include "platform/Text.h"

namespace brelvox {

namespace {

constexpr int64_t kPieceSize = 8192;
const char* const kInterrupted = "MPD connection interrupted";

// Drops every CR. Text on the wire is UTF-8; bytes that are not are read as U+FFFD, so no invalid text
// travels on.
void cleanLine(std::string& line) {
  if (line.find('\r') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  // ORing the bytes shows in one pass whether one of them is 0x80 or above. A plain ASCII line
  // skips the round trip through QString.
  unsigned char high = 0;
  for (char c : line) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return;
  QByteArray bytes = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).toUtf8();
  line.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// What one reply may hold in text before it is refused.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::string shownRequest) : shown_(std::move(shownRequest)) {}

  void take(const std::string& line) {
    // The added one stands for the line feed that readLine leaves out, so empty lines use up the
    // budget too. Callers take a line before they store it; the bytes of a binary chunk are not
    // counted here but held to the object cap.
    bytes_ += line.size() + 1;
    if (bytes_ > MPDRemote::MPDConnection::kMaxReplyBytes)
      throw SocketLimitError("MPD reply to " + shown_ + " longer than " +
                             std::to_string(MPDRemote::MPDConnection::kMaxReplyBytes) + " bytes");
    if (++lines_ > MPDRemote::MPDConnection::kMaxReplyLines)
      throw SocketLimitError("MPD reply to " + shown_ + " has more than " +
                             std::to_string(MPDRemote::MPDConnection::kMaxReplyLines) + " lines");
  }

 private:
  std::string shown_;
  size_t bytes_ = 0;
  size_t lines_ = 0;
};

}  // namespace

MPDRemote::MPDConnection::MPDConnection(std::string host, std::optional<std::string> password, int port,
                                        MPDTimeouts timeouts)
    : host_(std::move(host)), password_(std::move(password)), port_(port), timeouts_(timeouts) {}

MPDRemote::MPDConnection::~MPDConnection() { close(); }

std::string MPDRemote::MPDConnection::quote(const std::optional<std::string>& text) {
  return mpd::quote(text.value_or(""));
}

// Waits for an exchange running on another thread, since that thread holds mutex_ until its reply
// is complete.
bool MPDRemote::MPDConnection::isOpen() const {
  std::lock_guard lock(mutex_);
  return socket_ && socket_->isOpen();
}

void MPDRemote::MPDConnection::replaceSocket(std::unique_ptr<TcpSocket> socket) {
  // Declared before the lock so that it is destroyed after it: the old socket is torn down with
  // socketMutex_ already free.
  std::unique_ptr<TcpSocket> old;
  std::lock_guard lock(socketMutex_);
  old = std::exchange(socket_, std::move(socket));
  // interrupt() sets the flag before it takes this lock: either it sees the new socket or we see the flag.
  if (socket_ && interrupted_) socket_->interrupt();
}

void MPDRemote::MPDConnection::interrupt() {
  interrupted_ = true;
  std::lock_guard lock(socketMutex_);
  if (socket_) socket_->interrupt();
}

std::string MPDRemote::MPDConnection::shownText(std::string_view text) {
  static constexpr std::string_view kUnreadable = "\xEF\xBF\xBD";  // U+FFFD, what bytes that are no UTF-8 became
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (shown.size() + length > kMaxShownBytes) return shown + "...";
    const std::string_view character = text.substr(i, length);
    shown += byte < 0x20 || byte == 0x7F || byte >= 0xF8 || (byte >= 0x80 && byte < 0xC0) || character == kUnreadable
                 ? std::string_view("?")
                 : character;
    i += length;
  }
  return shown;
}

void MPDRemote::MPDConnection::requireNothingUnasked() {
  if (!socket_->hasUnreadInput()) return;
  auto line = readLine();
  // The server closed the connection since the last exchange: an ordinary broken connection.
  if (!line) throw IoError("MPD closed the connection");
  throw MPDOutOfStepError("MPD sent a line that answers no command: " + shownText(*line));
}

void MPDRemote::MPDConnection::requireAnswerLine(const std::string& line, const std::string& request) {
  auto pair = mpd::splitKeyValue(line);
  if ((!pair && !line.empty()) || (pair && text::equalsIgnoreCase(pair->first, "changed")))
    throw MPDOutOfStepError("MPD sent a line that does not answer " + request + ": " + shownText(line));
  if (std::chrono::steady_clock::now() > exchangeDeadline_)
    throw SocketTimeoutError("Deadline passed while the reply was read");
}

template <typename Body>
auto MPDRemote::MPDConnection::underDeadline(const std::string& request, Limit limit, Body&& body) {
  exchangeDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.exchangeMs);
  if (limit && *limit < exchangeDeadline_) exchangeDeadline_ = *limit;
  socket_->setDeadline(exchangeDeadline_);
  try {
    auto result = body();
    socket_->setDeadline(std::nullopt);
    return result;
  } catch (const SocketInterruptedError&) {
    close();
    throw SocketInterruptedError(kInterrupted);
  } catch (const SocketTimeoutError&) {
    close();
    throw SocketTimeoutError("MPD gave no complete answer to " + shownCommand(request) + " within " +
                             std::to_string(timeouts_.exchangeMs) + " ms");
  } catch (const SocketLimitError&) {
    close();
    throw;
  } catch (const MPDOutOfStepError&) {
    close();
    throw;
  } catch (...) {
    if (socket_) socket_->setDeadline(std::nullopt);
    throw;
  }
}

void MPDRemote::MPDConnection::open(Limit limit) {
  std::lock_guard lock(mutex_);
  close();
  if (interrupted_) throw SocketInterruptedError(kInterrupted);
  replaceSocket(std::make_unique<TcpSocket>());
  try {
    socket_->setDeadline(limit);
    socket_->connect(host_, port_, timeouts_.connectMs);
  } catch (const SocketInterruptedError&) {
    close();
    throw SocketInterruptedError(kInterrupted);
  } catch (const SocketTimeoutError&) {
    close();
    throw;
  }
  auto greeting = underDeadline("greeting", limit, [this] { return readLine(); });
  if (!greeting || !greeting->starts_with("OK MPD")) {
    close();
    throw IoError("Invalid MPD greeting: " + (greeting ? shownText(*greeting) : std::string("null")));
  }
  if (password_ && !password_->empty()) command("password " + quote(password_), [](std::string&&) {}, limit);
}

void MPDRemote::MPDConnection::close() {
  std::lock_guard lock(mutex_);
  replaceSocket(nullptr);
}

void MPDRemote::MPDConnection::writeCommand(const std::string& command) {
  if (interrupted_) throw SocketInterruptedError(kInterrupted);
  if (!isOpen()) throw IoError("MPD socket not open");
  // The protocol has no way to quote a line break: one inside an argument would start a second command.
  if (command.find('\n') != std::string::npos)
    throw std::invalid_argument("MPD command contains a line break");
  socket_->write(command);
  socket_->write("\n");
  socket_->flush();
}

std::optional<std::string> MPDRemote::MPDConnection::readLine() {
  std::optional<std::string> line;
  try {
    line = socket_->readLine(kMaxLineBytes);
  } catch (const SocketLimitError&) {
    // The type has to stay SocketLimitError: underDeadline closes the connection on it, which the
    // unread rest of the line requires.
    throw SocketLimitError("MPD reply line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }
  if (line) cleanLine(*line);
  return line;
}

// Failure texts are printed and become the record's title, which every remote sees: the password's
// argument never goes into one.
std::string MPDRemote::MPDConnection::shownCommand(const std::string& command) {
  return command.starts_with("password ") ? std::string("password") : command;
}

std::vector<std::string> MPDRemote::MPDConnection::command(const std::string& command) {
  std::vector<std::string> lines;
  lines.reserve(32);
  this->command(command, [&](std::string&& line) { lines.push_back(std::move(line)); });
  return lines;
}

void MPDRemote::MPDConnection::command(const std::string& command, const LineSink& onLine, Limit limit) {
  std::lock_guard lock(mutex_);
  if (interrupted_) throw SocketInterruptedError(kInterrupted);
  if (!isOpen()) throw IoError("MPD socket not open");
  const std::string shown = shownCommand(command);
  underDeadline(command, limit, [&] {
    requireNothingUnasked();
    writeCommand(command);
    ReplyBudget budget(shown);
    for (;;) {
      auto line = readLine();
      if (!line) throw IoError("MPD connection closed during command: " + shown);
      if (*line == "OK") return true;
      if (line->starts_with("ACK")) throw MPDProtocolException(shownText(*line));
      requireAnswerLine(*line, shown);
      budget.take(*line);
      onLine(std::move(*line));
    }
  });
}

// Appends exactly n bytes or throws. For n = 20000 and full reads the pieces are 8192, 8192 and
// 3616. If a read gives only 1000 bytes, the buffer is cut back to what arrived and 19000 are
// still missing. After an early end of the stream the buffer keeps the bytes received so far.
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
  ReplyBudget budget(request);
  for (;;) {
    auto line = readLine();
    // The reply ends only with "OK"; a stream that ends first is a broken transfer, not an empty one.
    if (!line) throw IoError("MPD connection closed during command: " + request);
    if (*line == "OK") return chunk;
    if (line->starts_with("ACK")) throw MPDProtocolException(shownText(*line));
    requireAnswerLine(*line, request);
    budget.take(*line);
    auto pair = mpd::splitKeyValue(*line);
    if (!pair) continue;
    const auto& [key, value] = *pair;
    if (text::equalsIgnoreCase(key, "size")) {
      chunk.size = mpd::parseDecimal(value);
      if (*chunk.size > kMaxObjectBytes)
        throw SocketLimitError("MPD object of " + std::string(value) + " bytes is larger than the " +
                               std::to_string(kMaxObjectBytes) + " bytes taken");
    } else if (text::equalsIgnoreCase(key, "binary")) {
      const int64_t n = mpd::parseDecimal(value);
      if (n < 0) throw IoError("Bad binary length: " + std::string(value));
      // What is left of the announced object; without an announcement, what is left of the cap.
      const int64_t asked = std::max<int64_t>(0, chunk.size.value_or(kMaxObjectBytes) - buffer.size());
      if (n > asked)
        throw SocketLimitError("MPD chunk of " + std::string(value) + " bytes to " + request + " where " +
                               std::to_string(asked) + " were asked for");
      chunk.lastLength = n;
      readFully(buffer, n);
      // The data is followed by a line end: LF, or CR LF.
      if (socket_->readByte() == '\r') socket_->readByte();
    }
  }
}

MPDRemote::MPDConnection::BinaryStep MPDRemote::MPDConnection::binaryExchange(const std::string& command,
                                                                              const std::string& uri,
                                                                              QByteArray& buffer, Limit limit) {
  std::lock_guard lock(mutex_);
  if (interrupted_) throw SocketInterruptedError(kInterrupted);
  if (!isOpen()) throw IoError("MPD socket not open");
  const std::string request =
      command + " " + quote(uri) + " \"" + std::to_string(static_cast<int64_t>(buffer.size())) + "\"";
  Chunk chunk;
  try {
    chunk = underDeadline(request, limit, [&] {
      requireNothingUnasked();
      writeCommand(request);
      return readBinaryReply(request, buffer);
    });
  } catch (const mpd::NumberFormatError&) {
    // The rest of the reply is unread: later exchanges would take it for their own answer.
    close();
    throw;
  }
  if (!chunk.size) return BinaryStep::NoObject;
  if (buffer.size() >= *chunk.size) return BinaryStep::Done;
  if (!chunk.lastLength || *chunk.lastLength == 0) return BinaryStep::Done;
  return BinaryStep::More;
}

std::optional<QByteArray> MPDRemote::MPDConnection::binaryCommand(const std::string& command,
                                                                  const std::string& uri) {
  // Held over all chunks, so no other command gets between them; calling binaryExchange step by
  // step leaves such gaps.
  std::lock_guard lock(mutex_);
  QByteArray buffer;
  for (;;) {
    switch (binaryExchange(command, uri, buffer)) {
      case BinaryStep::NoObject:
        return std::nullopt;
      case BinaryStep::Done:
        return buffer;
      case BinaryStep::More:
        break;
    }
  }
}

}  // namespace brelvox
