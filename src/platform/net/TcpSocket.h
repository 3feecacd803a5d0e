#pragma once
// A blocking TCP client socket with buffered reads and writes, for line protocols spoken from worker
// threads. One thread at a time uses a socket; the owner serialises. Only interrupt() may be called
// from another thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct addrinfo;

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

// The peer sent more than the reader takes in one piece; what follows is out of step.
class SocketLimitError : public IoError {
 public:
  using IoError::IoError;
};

// The socket was interrupted (interrupt()); it fails at once from then on.
class SocketInterruptedError : public IoError {
 public:
  using IoError::IoError;
};

class TcpSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // No limit: the operating system's own attempt (or wait) decides.
  static constexpr int kNoTimeout = -1;
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  TcpSocket();
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves host and connects to the first address that answers, within timeoutMs for each attempt.
  // A port outside 0..65535 is std::invalid_argument, not an I/O failure.
  void connect(const std::string& host, int port, int timeoutMs = kNoTimeout);
  // Every later read waits at most ms for its first byte (kNoTimeout: forever).
  void setReadTimeout(int ms);
  // Every wait (connect, read, write) also ends at the deadline with a SocketTimeoutError, however
  // the bytes trickle in; nullopt lifts it.
  void setDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }
  bool isOpen() const { return fd_ >= 0; }
  // Whether something waits to be read, the end of the stream included, without waiting for it.
  bool hasUnreadInput();

  // The bytes up to the next LF, without it; a last line without LF is returned as it is. nullopt when
  // the stream ends before the line's first byte. A line longer than maxLength is a SocketLimitError.
  std::optional<std::string> readLine(size_t maxLength = kNoLimit);
  // The next byte (0..255), or -1 at the end of the stream.
  int readByte();
  // Up to n bytes into out; 0 only at the end of the stream.
  size_t read(char* out, size_t n);

  // Buffered; flush() sends what was written.
  void write(std::string_view bytes);
  void flush();

  // Closes the socket and drops buffered data; closing a closed socket does nothing.
  void close();

  // Ends a wait in progress on another thread at once and makes every later connect, read and write
  // fail with SocketInterruptedError. Safe from any thread while the socket object lives.
  void interrupt();

 private:
  // Waits until fd is ready for events within the read time-out and the deadline.
  void await(int fd, short events, int timeoutMs);
  // Refills the input buffer; false at the end of the stream.
  bool fill();
  void sendAll(const char* data, size_t n);
  int connectOne(const addrinfo& address, int timeoutMs);

  int fd_ = -1;
  int readTimeoutMs_ = kNoTimeout;
  std::optional<Deadline> deadline_;
  std::unique_ptr<char[]> in_;
  size_t inLen_ = 0;
  size_t inPos_ = 0;
  std::string out_;
  // A pipe whose read end becomes readable on interrupt(), so every poll wakes.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> interrupted_{false};
};

}  // namespace brelvox
