#pragma once
// The answer a handler of HttpServer builds. Status and headers may change until the response is
// committed; the body is kept in memory and sent with its length when the handler returns, unless it
// grows past the buffer or the handler flushes, in which case it streams in chunks from then on.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvox {

namespace http {
// The reason phrase of an error status ("Not Found"), "Error" for one without its own.
std::string reasonText(int status);
}  // namespace http

// The rest of a streamed body, read as the connection has room for it: fills into with up to room
// bytes and returns how many, 0 at the end, or less than 0 when the body cannot go on (the connection
// then ends without the body's end, so the client sees it cut).
using HttpBodySource = std::function<std::ptrdiff_t(char* into, size_t room)>;

// Where a response goes: the connection in the server, memory in tests.
class HttpResponseSink {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  virtual ~HttpResponseSink() = default;
  // contentLength absent: the body follows in chunks.
  virtual void sendHead(int status, const Headers& headers, std::optional<size_t> contentLength) = 0;
  virtual void sendBody(std::string_view bytes) = 0;
  virtual void sendChunk(std::string_view bytes) = 0;
  virtual void endChunks() = 0;
  // After the chunks sent so far. A sink that cannot wait for room drains the source at once.
  virtual void sendStream(HttpBodySource source);
};

class HttpServerResponse {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit HttpServerResponse(HttpResponseSink& sink) : sink_(sink) {}
  HttpServerResponse(const HttpServerResponse&) = delete;
  HttpServerResponse& operator=(const HttpServerResponse&) = delete;

  void setStatus(int status);
  int status() const { return status_; }
  void setContentType(std::string type);
  void setCharacterEncoding(std::string encoding);
  // The Content-Type header as it will be sent ("text/html;charset=iso-8859-1"), empty when unset.
  std::string contentType() const;

  // Replaces every header of that name (case-insensitive) / adds one more.
  void setHeader(const std::string& name, std::string value);
  void addHeader(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  const HttpResponseSink::Headers& headers() const { return headers_; }

  // 302 to location (a path on this server or an absolute address), with an empty body.
  void sendRedirect(const std::string& location);
  // Drops what was written and answers status with a short page; the response is then complete.
  void sendError(int status, const std::string& message = {});

  void write(std::string_view bytes);
  // Commits status and headers and sends what was written so far; the rest follows in chunks.
  void flush();
  // Sends what was written so far, then the source's bytes in chunks, read only as fast as the client
  // takes them; the handler returns at once, and the source is called on a handler thread later.
  void stream(HttpBodySource source);
  bool isCommitted() const { return committed_; }

  // Called once by the server after the handler: sends whatever is not sent yet.
  void finish();

 private:
  void commit(std::optional<size_t> contentLength);

  HttpResponseSink& sink_;
  int status_ = 200;
  std::string contentType_;
  std::string encoding_;
  HttpResponseSink::Headers headers_;
  std::string buffer_;
  bool committed_ = false;
  bool complete_ = false;
  bool finished_ = false;
};

}  // namespace brelvox
