#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include "api/mpd/MPDRemote.h"
#include "platform/net/TcpSocket.h"

namespace brelvox {

// One TCP connection speaking the daemon's line protocol: greeting, optional password, commands with
// their "OK" or "ACK" replies, and the chunked transfer of binary objects. Every failure is an IoError
// (an "ACK" the MPDProtocolException subtype), except a number on the wire that is no integer. open,
// command, binaryCommand and close exclude each other on the connection's lock.
class MPDRemote::MPDConnection {
 public:
  MPDConnection(std::string host, std::optional<std::string> password, int port, MPDTimeouts timeouts = {});
  ~MPDConnection();
  MPDConnection(const MPDConnection&) = delete;
  MPDConnection& operator=(const MPDConnection&) = delete;

  // Closes what was open, connects, reads the greeting and logs in when a password is set.
  void open();
  // The reply lines up to the terminating "OK" (not included).
  std::vector<std::string> command(const std::string& command);
  // The object's bytes, in as many exchanges as the server needs; nullopt when the reply has no "size".
  std::optional<QByteArray> binaryCommand(const std::string& command, const std::string& uri);
  void close();
  bool isOpen() const;

  static std::string quote(const std::optional<std::string>& text);

 private:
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

  mutable std::recursive_mutex mutex_;
  const std::string host_;
  const std::optional<std::string> password_;
  std::unique_ptr<TcpSocket> socket_;
  const int port_;
  const MPDTimeouts timeouts_;
};

}  // namespace brelvox
