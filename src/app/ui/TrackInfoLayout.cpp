#include "app/ui/TrackInfoLayout.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QTextLayout>
#include <QTextOption>

namespace brelvox {

namespace {

// Texts come from players: beyond these no window of this program can show more at the smallest size,
// and laying out more would only stall the window.
constexpr qsizetype kMostCharacters = 4096;
constexpr qsizetype kMostParagraphs = 64;
const QChar kEllipsis(0x2026);

struct Wrapped {
  QStringList lines;
  std::vector<qsizetype> starts;  // where each line begins in the text
  bool breaksAWord = false;       // or leaves one wider than the box sticking out
};

QString trimmedRight(QString text) {
  while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
  return text;
}

Wrapped wrap(const QString& text, const QFont& font, qreal width, bool breakWords) {
  Wrapped out;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(breakWords ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    const qsizetype end = line.textStart() + line.textLength();
    if (line.naturalTextWidth() > width ||
        (end < text.size() && !text[end - 1].isSpace() && !text[end].isSpace()))
      out.breaksAWord = true;
    out.lines << trimmedRight(text.mid(line.textStart(), line.textLength()));
    out.starts.push_back(line.textStart());
  }
  layout.endLayout();
  if (out.lines.isEmpty()) {
    out.lines << QString();
    out.starts.push_back(0);
  }
  return out;
}

QFont sized(QFont font, int pixelSize) {
  font.setPixelSize(pixelSize);
  return font;
}

qreal heightOf(int lineCount, const QFontMetricsF& metrics) {
  return lineCount <= 0 ? 0 : (lineCount - 1) * metrics.lineSpacing() + metrics.height();
}

void place(TrackInfoLayout& layout, const QStringList& lines, const QFontMetricsF& metrics, qreal width) {
  qreal top = 0;
  for (const QString& text : lines) {
    const qreal advance = std::min(metrics.horizontalAdvance(text), width);
    layout.lines.push_back({text, QRectF(0, top, advance, metrics.height())});
    top += metrics.lineSpacing();
  }
}

// Every paragraph wrapped at word boundaries, the last one on a single line; an empty list when that
// does not fit the box at this size.
QStringList wholeLayout(const QStringList& paragraphs, const QFont& font, QSizeF box) {
  const QFontMetricsF metrics(font);
  QStringList lines;
  for (qsizetype i = 0; i + 1 < paragraphs.size(); ++i) {
    Wrapped w = wrap(paragraphs[i], font, box.width(), false);
    if (w.breaksAWord) return {};
    lines << w.lines;
  }
  const QString& last = paragraphs.back();
  if (metrics.horizontalAdvance(last) > box.width()) return {};
  lines << last;
  if (heightOf(static_cast<int>(lines.size()), metrics) > box.height()) return {};
  return lines;
}

// At the smallest size: the last paragraph whole (cut only when it alone is wider than the box), and the
// others in order, each given at least one line while there is room, cut with an ellipsis where they
// need more than is left.
QStringList elidedLayout(const QStringList& paragraphs, const QFont& font, QSizeF box, bool& elided) {
  const QFontMetricsF metrics(font);
  const qreal width = box.width();
  int capacity = 1;
  if (box.height() > metrics.height())
    capacity += static_cast<int>(std::floor((box.height() - metrics.height()) / metrics.lineSpacing()));
  int budget = capacity - 1;
  const auto earlier = static_cast<int>(paragraphs.size()) - 1;
  QStringList lines;
  for (int i = 0; i < earlier; ++i) {
    const int stillToPlace = earlier - 1 - i;
    const int allowed = std::max(std::min(1, budget), budget - stillToPlace);
    const Wrapped wrapped = wrap(paragraphs[i], font, width, true);
    if (wrapped.lines.size() <= allowed) {
      lines << wrapped.lines;
      budget -= static_cast<int>(wrapped.lines.size());
      continue;
    }
    elided = true;
    if (allowed <= 0) continue;
    for (int k = 0; k + 1 < allowed; ++k) lines << wrapped.lines[k];
    const QString rest = paragraphs[i].mid(wrapped.starts[static_cast<size_t>(allowed - 1)]);
    lines << metrics.elidedText(rest, Qt::ElideRight, width);
    budget -= allowed;
  }
  // Lines left out altogether are marked on the line before them.
  if (elided && !lines.isEmpty() && !lines.back().endsWith(kEllipsis))
    lines.back() = metrics.elidedText(lines.back() + kEllipsis, Qt::ElideRight, width);
  const QString& last = paragraphs.back();
  if (metrics.horizontalAdvance(last) > width) elided = true;
  lines << metrics.elidedText(last, Qt::ElideRight, width);
  return lines;
}

}  // namespace

TrackInfoLayout TrackInfoLayout::fit(const QStringList& paragraphs, const QFont& font, QSizeF box, int largestPixelSize,
                                     int smallestPixelSize) {
  TrackInfoLayout layout;
  if (box.width() <= 0 || box.height() <= 0) return layout;
  QStringList input = paragraphs.isEmpty() ? QStringList{QString()} : paragraphs;
  if (input.size() > kMostParagraphs) input = input.mid(0, kMostParagraphs - 1) << input.back();
  for (QString& paragraph : input) paragraph.truncate(kMostCharacters);
  smallestPixelSize = std::max(1, std::min(smallestPixelSize, largestPixelSize));
  for (int size = largestPixelSize; size >= smallestPixelSize; --size) {
    const QFont candidate = sized(font, size);
    const QStringList lines = wholeLayout(input, candidate, box);
    if (lines.isEmpty()) continue;
    layout.pixelSize = size;
    place(layout, lines, QFontMetricsF(candidate), box.width());
    return layout;
  }
  const QFont smallest = sized(font, smallestPixelSize);
  layout.pixelSize = smallestPixelSize;
  const QStringList lines = elidedLayout(input, smallest, box, layout.elided);
  place(layout, lines, QFontMetricsF(smallest), box.width());
  return layout;
}

}  // namespace brelvox
