#pragma once

#include <cstdint>
#include <memory>

#include <QImage>

namespace brelvox {

// A cover image. A backend hands out the same object for as long as the cover is unchanged, so callers
// tell a new cover by pointer identity.
using Artwork = std::shared_ptr<const QImage>;

// The most bytes of one encoded cover taken from any source; more is refused.
constexpr int64_t kMaxCoverBytes = int64_t{64} << 20;

}  // namespace brelvox
