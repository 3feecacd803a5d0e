/*
 * Fits the image anew on each repaint, so resizing needs no extra state: paintEvent gets the
 * rectangle from placement, flattens the image onto black and scales it into place.
 */
#include "app/ui/ImageAutoView.h"

#include <algorithm>

#include <QPainter>

namespace brelvox {

ImageAutoView::ImageAutoView(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

QRect ImageAutoView::placement(QSize imageSize, QSize viewSize) {
  if (imageSize.isEmpty() || viewSize.isEmpty()) return {};
  // The smaller ratio makes both sides fit: 100x50 in a 300x200 view gives min(3, 4) = 3, so
  // 300x150 at (0, 25).
  const double s = std::min(double(viewSize.width()) / imageSize.width(), double(viewSize.height()) / imageSize.height());
  const int w = static_cast<int>(imageSize.width() * s);
  const int h = static_cast<int>(imageSize.height() * s);
  return QRect((viewSize.width() - w) / 2, (viewSize.height() - h) / 2, w, h);
}

void ImageAutoView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  const QRect target = placement(image_.size(), size());
  if (target.isEmpty()) return;
  QImage opaque(image_.size(), QImage::Format_RGB32);
  opaque.fill(Qt::black);
  {
    // The inner block ends this painter before the finished image is scaled.
    QPainter p(&opaque);
    p.drawImage(0, 0, image_);
  }
  QPainter painter(this);
  painter.drawImage(target.topLeft(), opaque.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

}  // namespace brelvox
