/*
 * Keeps a text and draws it in lines fitted to the widget, reusing the fitted layout between
 * paints. setPlainText marks the layout stale and asks for a repaint; paintEvent then calls
 * layout, which fits again when the text, the contents size or the font has changed.
 */
#include "app/ui/TrackInfoView.h"

#include <QPainter>

namespace brelvox {

TrackInfoView::TrackInfoView(QWidget* parent) : QWidget(parent) {
  setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TrackInfoView::setPlainText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  layoutValid_ = false;
  update();
}

const TrackInfoLayout& TrackInfoView::layout() const {
  const QRect box = contentsRect();
  if (layoutValid_ && box.size() == layoutBox_ && font() == layoutFont_) return layout_;
  // A font set in points reports a pixel size of -1, so its resolved size is asked for instead.
  const int largest = font().pixelSize() > 0 ? font().pixelSize() : QFontInfo(font()).pixelSize();
  layout_ = TrackInfoLayout::fit(text_.split('\n'), font(), box.size(), largest, kSmallestPixelSize);
  for (auto& line : layout_.lines) line.rect.translate(box.topLeft());
  layoutValid_ = true;
  layoutBox_ = box.size();
  layoutFont_ = font();
  return layout_;
}

void TrackInfoView::paintEvent(QPaintEvent*) {
  const TrackInfoLayout& lines = layout();
  if (lines.lines.empty()) return;
  QPainter painter(this);
  QFont drawn = font();
  drawn.setPixelSize(lines.pixelSize);
  painter.setFont(drawn);
  painter.setPen(palette().color(foregroundRole()));
  painter.setClipRect(contentsRect());
  // drawText wants the baseline, while a line's rect holds its top.
  const qreal ascent = QFontMetricsF(drawn).ascent();
  for (const auto& line : lines.lines) painter.drawText(QPointF(line.rect.left(), line.rect.top() + ascent), line.text);
}

}  // namespace brelvox
