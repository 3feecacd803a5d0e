#pragma once

#include <string>

#include <QImage>

namespace brelvox {

// A QR code of the text, black on white with its quiet zone, scaled to size x size pixels. A null
// image when the encoder cannot make one (for example a text too long for any QR version).
QImage qrCodeImage(const std::string& text, int size = 150);

}  // namespace brelvox
