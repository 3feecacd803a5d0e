#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace brelvox::test {

// The PNG bytes of a plain red image, for servers that hand out covers.
inline QByteArray pngBytes(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace brelvox::test
