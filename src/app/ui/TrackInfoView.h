#pragma once

#include <QString>
#include <QWidget>

#include "app/ui/TrackInfoLayout.h"

namespace brelvox {

// The current track in large text: one line of text per line of input (artist, title, time). The
// widget's font is the largest it uses; long texts shrink, down to smallestPixelSize, then are cut.
class TrackInfoView : public QWidget {
 public:
  static constexpr int kSmallestPixelSize = 18;
  static constexpr int kMargin = 5;

  explicit TrackInfoView(QWidget* parent = nullptr);

  void setPlainText(const QString& text);
  QString toPlainText() const { return text_; }
  // The lines as they are drawn, in the widget's coordinates.
  const TrackInfoLayout& layout() const;
  QSize sizeHint() const override { return {256, 192}; }
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  // The layout and what it was made for: a hidden widget gets no resize events.
  mutable TrackInfoLayout layout_;
  mutable bool layoutValid_ = false;
  mutable QSize layoutBox_;
  mutable QFont layoutFont_;
};

}  // namespace brelvox
