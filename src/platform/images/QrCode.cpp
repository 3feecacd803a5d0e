#include "platform/images/QrCode.h"

#include <memory>

#include <qrencode.h>

namespace brelvox {

QImage qrCodeImage(const std::string& text, int size) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code || size <= 0) return {};
  constexpr int quiet = 4;  // the quiet zone readers need around the symbol
  const int modules = code->width + 2 * quiet;
  QImage symbol(modules, modules, QImage::Format_RGB32);
  symbol.fill(Qt::white);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1) symbol.setPixel(x + quiet, y + quiet, qRgb(0, 0, 0));
  // Nearest-neighbour keeps the modules sharp; smoothing would blur them into grey.
  return symbol.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace brelvox
