#pragma once

#include <QStyledItemDelegate>

#include "api/MusicPlayerTrack.h"

namespace brelvox {

// Draws one search result as a two-line HTML cell: the title in bold, the artist small below it,
// a dotted line underneath. Reads the title and artist from the model's roles below.
class MusicPlayerTrackCellRenderer : public QStyledItemDelegate {
 public:
  enum Role { TitleRole = Qt::UserRole + 1, ArtistRole };

  using QStyledItemDelegate::QStyledItemDelegate;

  // The cell's HTML; title and artist are escaped, so "<" and "&" show as written.
  static QString cellHtml(const QString& title, const QString& artist);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace brelvox
