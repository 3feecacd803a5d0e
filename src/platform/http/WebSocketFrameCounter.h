#pragma once
// Follows the frames of a client's websocket byte stream (RFC 6455, 5.2) far enough to see each
// header end, and counts the data frames among them. It keeps no payload, and it trusts nothing it
// reads: the stream's own parser decides what is valid.

#include <cstddef>
#include <cstdint>

namespace brelvox {

class WebSocketFrameCounter {
 public:
  // The data frames (opcodes 0 to 7) whose headers end in these bytes.
  int feed(const unsigned char* bytes, size_t n);

 private:
  size_t headerSize() const;
  uint64_t payloadSize() const;

  unsigned char head_[14] = {};
  size_t have_ = 0;
  uint64_t payloadLeft_ = 0;
};

}  // namespace brelvox
