/*
 * Walks the byte stream as a two-state machine, payload to skip or header to collect, and keeps
 * both states between calls, so a frame may be split at any byte.
 */
#include "platform/http/WebSocketFrameCounter.h"

#include <algorithm>

namespace brelvox {

int WebSocketFrameCounter::feed(const unsigned char* bytes, size_t n) {
  int frames = 0;
  while (n > 0) {
    if (payloadLeft_ > 0) {
      size_t skipped = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, n));
      payloadLeft_ -= skipped;
      bytes += skipped;
      n -= skipped;
      continue;
    }
    head_[have_++] = *bytes++;
    --n;
    // headerSize() grows as bytes arrive: 2 at first, then for 0x81 0xFE it is 2 + 2 + 4 = 8.
    if (have_ < headerSize()) continue;
    if ((head_[0] & 0x0f) < 8) ++frames;
    payloadLeft_ = payloadSize();
    have_ = 0;
  }
  return frames;
}

size_t WebSocketFrameCounter::headerSize() const {
  if (have_ < 2) return 2;
  unsigned length = head_[1] & 0x7f;
  size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + extended + ((head_[1] & 0x80) ? 4 : 0);
}

uint64_t WebSocketFrameCounter::payloadSize() const {
  unsigned length = head_[1] & 0x7f;
  if (length < 126) return length;
  size_t digits = length == 126 ? 2 : 8;
  uint64_t size = 0;
  // Big-endian: 0x01 0x00 gives 256.
  for (size_t i = 0; i < digits; ++i) size = (size << 8) | head_[2 + i];
  return size;
}

}  // namespace brelvox
