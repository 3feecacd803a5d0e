#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "api/mpd/MPDRemote.h"
#include "platform/images/Artwork.h"
#include "platform/net/TcpSocket.h"

namespace brelvox {

// One TCP connection speaking the daemon's line protocol: greeting, optional password, commands with
// their "OK" or "ACK" replies, and the chunked transfer of binary objects. Every failure is an IoError
// (an "ACK" the MPDProtocolException subtype), except a number on the wire that is no integer. open,
// command, binaryCommand and close exclude each other on the connection's lock.
//
// Each exchange (a command from its line to its "OK", one chunk of a binary transfer) has one deadline,
// and what the server may send is capped. A passed deadline, a cap, or an interrupt closes the
// connection: the rest of that reply would otherwise be read as the answer to the next command. So does
// a line that answers no command sent (MPDOutOfStepError).
class MPDRemote::MPDConnection {
 public:
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;
  static constexpr size_t kMaxReplyBytes = size_t{16} << 20;
  // Short lines cost more to keep than to send; this bounds the reply's memory as well as its bytes.
  static constexpr size_t kMaxReplyLines = size_t{1} << 20;
  static constexpr int64_t kMaxObjectBytes = kMaxCoverBytes;

  MPDConnection(std::string host, std::optional<std::string> password, int port, MPDTimeouts timeouts = {});
  ~MPDConnection();
  MPDConnection(const MPDConnection&) = delete;
  MPDConnection& operator=(const MPDConnection&) = delete;

  // No exchange runs past it, whatever its own deadline: the caller's wait for its turn counts too.
  using Limit = std::optional<TcpSocket::Deadline>;

  // Closes what was open, connects, reads the greeting and logs in when a password is set.
  void open(Limit limit = std::nullopt);
  // The reply lines up to the terminating "OK" (not included).
  std::vector<std::string> command(const std::string& command);
  // The same, each line handed to onLine as it arrives: the time onLine takes counts against the
  // exchange's deadline.
  using LineSink = std::function<void(std::string&& line)>;
  void command(const std::string& command, const LineSink& onLine, Limit limit = std::nullopt);
  // The object's bytes, in as many exchanges as the server needs; nullopt when the reply has no "size".
  std::optional<QByteArray> binaryCommand(const std::string& command, const std::string& uri);

  // One exchange of a binary transfer: asks for the bytes from buffer.size() on and appends them.
  enum class BinaryStep { More, Done, NoObject };
  BinaryStep binaryExchange(const std::string& command, const std::string& uri, QByteArray& buffer,
                            Limit limit = std::nullopt);

  void close();
  bool isOpen() const;

  // Ends the exchange in progress at once (from any thread) and makes every later one, and open, fail.
  void interrupt();

  static std::string quote(const std::optional<std::string>& text);

  // Server text as a failure message may show it: control characters and unreadable bytes as "?", and
  // at most kMaxShownBytes of it.
  static std::string shownText(std::string_view text);
  static constexpr size_t kMaxShownBytes = 120;

 private:
  // Fails with MPDOutOfStepError when the server sent something before the command was sent: it would
  // be taken for the command's answer.
  void requireNothingUnasked();
  // A reply line that is no "key: value" pair, or a notice only an idle command may bring.
  void requireAnswerLine(const std::string& line, const std::string& request);
  void writeCommand(const std::string& command);
  static std::string shownCommand(const std::string& command);
  // The next reply line without CR bytes; nullopt when the stream ends before its first byte.
  std::optional<std::string> readLine();
  void readFully(QByteArray& buffer, int64_t n);
  // One exchange of a binary transfer; appends to buffer and tells what the reply announced.
  struct Chunk {
    std::optional<int64_t> size;
    std::optional<int64_t> lastLength;
  };
  Chunk readBinaryReply(const std::string& request, QByteArray& buffer);
  // Runs one exchange under its deadline; closes the connection when the exchange leaves the stream
  // out of step (deadline, cap, interrupt) and says so in the failure.
  template <typename Body>
  auto underDeadline(const std::string& request, Limit limit, Body&& body);
  void replaceSocket(std::unique_ptr<TcpSocket> socket);

  mutable std::recursive_mutex mutex_;
  const std::string host_;
  const std::optional<std::string> password_;
  // Replaced only under socketMutex_, which interrupt() takes instead of the exchange's lock.
  std::unique_ptr<TcpSocket> socket_;
  std::mutex socketMutex_;
  TcpSocket::Deadline exchangeDeadline_{};
  std::atomic<bool> interrupted_{false};
  const int port_;
  const MPDTimeouts timeouts_;
};

}  // namespace brelvox
