#pragma once
// A blocking TCP client socket with buffered reads and writes, for line protocols spoken from worker
// threads. One thread at a time uses a socket; the owner serialises.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelvox {

// Every failure of a socket: refused or failed connection, unknown host, a broken stream, a time-out.
// Protocol failures built on a socket derive from it, so one handler catches every I/O failure.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read or connection attempt that waited longer than its limit. The socket stays open after a read
// time-out: the rest of the data may still arrive later.
class SocketTimeoutError : public IoError {
 public:
  using IoError::IoError;
};

class TcpSocket {
 public:
  // No limit: the operating system's own attempt (or wait) decides.
  static constexpr int kNoTimeout = -1;

  TcpSocket();
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves host and connects to the first address that answers, within timeoutMs for each attempt.
  // A port outside 0..65535 is std::invalid_argument, not an I/O failure.
  void connect(const std::string& host, int port, int timeoutMs = kNoTimeout);
  // Every later read waits at most ms for its first byte (kNoTimeout: forever).
  void setReadTimeout(int ms);
  bool isOpen() const { return fd_ >= 0; }

  // The bytes up to the next LF, without it; a last line without LF is returned as it is. nullopt when
  // the stream ends before the line's first byte.
  std::optional<std::string> readLine();
  // The next byte (0..255), or -1 at the end of the stream.
  int readByte();
  // Up to n bytes into out; 0 only at the end of the stream.
  size_t read(char* out, size_t n);

  // Buffered; flush() sends what was written.
  void write(std::string_view bytes);
  void flush();

  // Closes the socket and drops buffered data; closing a closed socket does nothing.
  void close();

 private:
  // Refills the input buffer; false at the end of the stream.
  bool fill();
  void sendAll(const char* data, size_t n);

  int fd_ = -1;
  int readTimeoutMs_ = kNoTimeout;
  std::unique_ptr<char[]> in_;
  size_t inLen_ = 0;
  size_t inPos_ = 0;
  std::string out_;
};

}  // namespace brelvox
