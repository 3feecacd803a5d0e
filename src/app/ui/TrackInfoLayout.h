#pragma once

#include <vector>

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

namespace brelvox {

// Where the lines of the track text go in a box: artist, title and time (or any other lines), all in
// one font size. The largest size at which every line fits, wrapped at word boundaries, is taken; when
// even the smallest size does not fit, the earlier lines are cut short with an ellipsis so that the
// last line (the time) stays whole.
struct TrackInfoLayout {
  struct Line {
    QString text;
    QRectF rect;  // in box coordinates; its top is the line's top, not its baseline
  };

  int pixelSize = 0;
  bool elided = false;
  std::vector<Line> lines;

  // font gives family and weight; its size is ignored.
  static TrackInfoLayout fit(const QStringList& paragraphs, const QFont& font, QSizeF box, int largestPixelSize,
                             int smallestPixelSize);
};

}  // namespace brelvox
