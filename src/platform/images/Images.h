#pragma once
// The image cache and image helpers the window and the backends share.

#include <string>

#include <QImage>

#include "platform/images/Artwork.h"

namespace brelvox {

// Fetches an image once by address ("http://", "https://") or stored resource path ("/disk2.png"),
// scales it with resizeImage and keeps it under size + "-" + source: a stored resource for the rest of
// the run, a download while it is one of the kKeptDownloads latest. One call at a time in the whole
// process, downloads included, so one key is loaded once. A download has kCoverDeadlineMs and at most
// kMaxCoverBytes. Null on failure.
Artwork getCachedImage(const std::string& source, const std::string& size);

constexpr size_t kKeptDownloads = 8;

// Well under the poll's second: a cover fetched on the poll never holds its next pass.
constexpr long kCoverDeadlineMs = 500;

// Scales to "WxH" (fractions allowed, each side rounded toward zero) or by one factor ("0.5"),
// bilinear, ignoring the aspect ratio, into an ARGB image. A size text that does not parse gives a
// null image.
QImage resizeImage(const QImage& image, const std::string& size);

// Decodes image bytes (PNG, JPEG, ...); a null image when they are no image.
QImage decodeImage(const QByteArray& bytes);

}  // namespace brelvox
