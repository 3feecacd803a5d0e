/*
 * Gathers a handler's answer and passes it to the sink in one of two forms: a head with a length
 * and the whole body, or, once the buffer fills or is flushed, a head without a length followed by
 * chunks. Committed means the head has been handed over and status and headers are frozen;
 * complete means no more body is taken. finish() must come last, as a buffered answer reaches the
 * sink only there.
 */
#include "platform/http/HttpServerResponse.h"

#include <algorithm>

#include "platform/http/HttpServerRequest.h"
#include "platform/Text.h"

namespace brelvox {

std::string http::reasonText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 500: return "Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

namespace {

using http::reasonText;

// Keeps an error message from entering the page as markup: "a<b" becomes "a&lt;b".
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Pulls blocks on the calling thread until the source returns zero or less; a negative result ends
// the body just as the end of data does. The block is reused for each read, so sendChunk() must be
// done with the bytes when it returns.
void HttpResponseSink::sendStream(HttpBodySource source) {
  HttpBodySource read = std::move(source);
  std::string block(HttpServerResponse::kBufferSize, '\0');
  for (;;) {
    std::ptrdiff_t n = read(block.data(), block.size());
    if (n <= 0) return;
    sendChunk(std::string_view(block.data(), static_cast<size_t>(n)));
  }
}

void HttpServerResponse::setStatus(int status) {
  if (!committed_) status_ = status;
}

void HttpServerResponse::setContentType(std::string type) {
  if (!committed_) contentType_ = std::move(type);
}

void HttpServerResponse::setCharacterEncoding(std::string encoding) {
  if (!committed_) encoding_ = std::move(encoding);
}

// "text/html" with "utf-8" gives "text/html;charset=utf-8"; an encoding without a type gives
// nothing.
std::string HttpServerResponse::contentType() const {
  if (contentType_.empty()) return {};
  if (encoding_.empty()) return contentType_;
  return contentType_ + ";charset=" + encoding_;
}

// Removes every entry of that name, whatever its case, before adding the new one; addHeader()
// keeps them, for names that may repeat.
void HttpServerResponse::setHeader(const std::string& name, std::string value) {
  if (committed_) return;
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                [&](const auto& h) { return text::equalsIgnoreCase(h.first, name); }),
                 headers_.end());
  headers_.emplace_back(name, std::move(value));
}

void HttpServerResponse::addHeader(std::string name, std::string value) {
  if (!committed_) headers_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpServerResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (text::equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

void HttpServerResponse::sendRedirect(const std::string& location) {
  if (committed_) return;
  // Body text written so far is dropped, while headers set earlier stay.
  buffer_.clear();
  status_ = 302;
  setHeader("Location", location);
  complete_ = true;
}

void HttpServerResponse::sendError(int status, const std::string& message) {
  if (committed_) return;
  status_ = status;
  contentType_ = "text/html";
  encoding_ = "utf-8";
  std::string text = message.empty() ? reasonText(status) : message;
  // Replaces whatever was buffered. A 404 without a message reads "404 Not Found" in the heading
  // and "Not Found" below it.
  buffer_ = "<html><body><h2>" + std::to_string(status) + " " + reasonText(status) + "</h2><p>" + escapeHtml(text) +
            "</p></body></html>\n";
  complete_ = true;
}

void HttpServerResponse::write(std::string_view bytes) {
  // Empty writes are dropped, since in chunked coding a chunk of length zero marks the end of the
  // body.
  if (complete_ || bytes.empty()) return;
  if (committed_) {
    sink_.sendChunk(bytes);
    return;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= kBufferSize) flush();
}

void HttpServerResponse::flush() {
  if (complete_) return;
  // Commits even with an empty buffer, so a handler can send the head early; from then on the
  // length is unknown and chunks follow.
  if (!committed_) commit(std::nullopt);
  if (!buffer_.empty()) {
    sink_.sendChunk(buffer_);
    buffer_.clear();
  }
}

void HttpServerResponse::stream(HttpBodySource source) {
  if (complete_) return;
  // Sends the head and the bytes written earlier, which must precede those of the source.
  flush();
  complete_ = true;
  sink_.sendStream(std::move(source));
}

void HttpServerResponse::commit(std::optional<size_t> contentLength) {
  HttpResponseSink::Headers all = headers_;
  std::string type = contentType();
  if (!type.empty()) all.emplace_back("Content-Type", type);
  // Set before the call, so that if sendHead() throws, runChain() does not try a second head.
  committed_ = true;
  sink_.sendHead(status_, all, contentLength);
}

void HttpServerResponse::finish() {
  if (finished_) return;
  finished_ = true;
  // The buffer is empty by now: flush() cleared it, and later writes went straight to the sink.
  // Only the end of the chunks is due.
  if (committed_) {
    sink_.endChunks();
    return;
  }
  // Nothing has gone out yet, so the length is exact: 0 for an empty answer, which then sends no
  // body.
  commit(buffer_.size());
  if (!buffer_.empty()) sink_.sendBody(buffer_);
  buffer_.clear();
}

}  // namespace brelvox
