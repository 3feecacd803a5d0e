#pragma once

#include <memory>

#include <QImage>

namespace brelvox {

// A cover image. A backend hands out the same object for as long as the cover is unchanged, so callers
// tell a new cover by pointer identity.
using Artwork = std::shared_ptr<const QImage>;

}  // namespace brelvox
