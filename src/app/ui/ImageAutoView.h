#pragma once

#include <QImage>
#include <QWidget>

namespace brelvox {

// Shows one image as large as the view allows, aspect kept, centred, on black where it is transparent.
class ImageAutoView : public QWidget {
 public:
  explicit ImageAutoView(QImage image, QWidget* parent = nullptr);

  // Where an image of imageSize is drawn in a view of viewSize.
  static QRect placement(QSize imageSize, QSize viewSize);
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

}  // namespace brelvox
