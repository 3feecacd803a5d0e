/*
 * Measures and paints list cells as small HTML documents. Both sizeHint and paint build a fresh
 * QTextDocument through the same layOut helper, so the height a view reserves comes from the same
 * margin, font and text that are later drawn. The text is read from the model's two roles and
 * escaped by cellHtml; nothing is kept between calls.
 */
#include "app/ui/MusicPlayerTrackCellRenderer.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

namespace brelvox {

namespace {

constexpr int kPadding = 3;

// The cell's document, laid out in the list's font at the cell's width.
void layOut(QTextDocument& doc, const QStyleOptionViewItem& option, const QModelIndex& index) {
  doc.setDocumentMargin(kPadding);
  doc.setDefaultFont(option.font);
  doc.setHtml(MusicPlayerTrackCellRenderer::cellHtml(index.data(MusicPlayerTrackCellRenderer::TitleRole).toString(),
                                                     index.data(MusicPlayerTrackCellRenderer::ArtistRole).toString()));
  // An option without a width leaves the document unwrapped, and sizeHint then falls back on its
  // ideal width.
  if (option.rect.width() > 0) doc.setTextWidth(option.rect.width());
}

}  // namespace

QString MusicPlayerTrackCellRenderer::cellHtml(const QString& title, const QString& artist) {
  return QStringLiteral(
             "<html><body style=\"padding: 3px 3px 3px 3px; width: 400px; border-bottom: 1px black dotted;\">"
             "<b style=\"font-size: 14px;\">") +
         title.toHtmlEscaped() + QStringLiteral("</b><br /><span style=\"font-size: 8px;\">") +
         artist.toHtmlEscaped() + QStringLiteral("</span><br /></body></html>");
}

void MusicPlayerTrackCellRenderer::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  const bool selected = option.state & QStyle::State_Selected;
  const QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
  const QColor background = option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
  const QColor foreground = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);

  painter->save();
  painter->fillRect(option.rect, background);
  QTextDocument doc;
  layOut(doc, option, index);
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette = option.palette;
  // Text without a colour of its own is drawn in the palette's Text colour, so replacing that
  // entry in the copy recolours a selected cell.
  context.palette.setColor(QPalette::Text, foreground);
  // The document draws from its own origin; from here on the clip and the dotted line use cell
  // coordinates too.
  painter->translate(option.rect.topLeft());
  painter->setClipRect(QRect(QPoint(0, 0), option.rect.size()));
  doc.documentLayout()->draw(painter, context);
  // Rich text has no borders on the body, so the dotted line under each cell is drawn here.
  painter->setPen(QPen(Qt::black, 1, Qt::DotLine));
  painter->drawLine(0, option.rect.height() - 1, option.rect.width(), option.rect.height() - 1);
  painter->restore();
}

QSize MusicPlayerTrackCellRenderer::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QTextDocument doc;
  layOut(doc, option, index);
  // The extra pixel makes room for the dotted line at height - 1: a document 40 high gives a cell
  // of 41 with the line at y = 40.
  return QSize(option.rect.width() > 0 ? option.rect.width() : static_cast<int>(doc.idealWidth()),
               static_cast<int>(doc.size().height()) + 1);
}

}  // namespace brelvox
