/*
 * Checks how a TrackInfoView lays out artist, title and time: which font size it settles on, where
 * lines break, when text is cut and what gets painted. Each test builds a View, which sets font,
 * size and text in turn, and then reads the result back through layout(). Most assertions look at
 * line texts, line rectangles, the pixel size and the elided flag; one test renders into an image
 * and looks at pixels instead. The 48 pixel font and the 492 x 314 box are the common starting
 * point.
 */
#include <QFont>
#include <QImage>
#include <QPainter>

#include <gmock/gmock.h>

#include "app/ui/TrackInfoView.h"

namespace brelvox {
namespace {

using ::testing::EndsWith;

// The track view's size in the 800 x 450 window.
constexpr QSize kWindowBox{492, 314};

const QString kLongArtist = "The Extraordinarily Long Named Orchestra";
const QString kLongTitle = "Symphony Number Nine In D Minor Opus 125 Complete Recording";

// The 48 pixels are the upper limit the tests compare against: text that fits stays at 48, longer
// text must come out at 48 or less. The style hint asks Qt for another fixed-pitch font where no
// family of this name is installed.
QFont trackFont() {
  QFont font("Monospace");
  font.setStyleHint(QFont::Monospace);
  font.setBold(true);
  font.setPixelSize(48);
  return font;
}

struct View {
  explicit View(const QString& text, QSize size = kWindowBox) {
    view.setFont(trackFont());
    view.resize(size);
    view.setPlainText(text);
  }
  // A wrapped title shows up here as several entries, so wrapping can be compared as plain
  // strings.
  QStringList drawnLines() const {
    QStringList out;
    for (const auto& line : view.layout().lines) out << line.text;
    return out;
  }
  TrackInfoView view;
};

// Measures against contentsRect(), not the whole widget, so a line that runs into the margin fails
// too. An empty layout passes without a check, which is why the callers also assert on the number
// of lines.
void expectInsideBox(const TrackInfoView& view, const std::string& what) {
  const QRectF box = view.contentsRect();
  for (const auto& line : view.layout().lines)
    EXPECT_TRUE(box.contains(line.rect)) << what << ": [" << line.text.toStdString() << "] leaves the box";
}

TEST(TrackInfoView, TextThatFitsKeepsTheFullSizeAndItsLines) {
  View v("Nina\nSong\n01:05 / 03:30");
  EXPECT_EQ(v.view.layout().pixelSize, 48);
  EXPECT_FALSE(v.view.layout().elided);
  EXPECT_EQ(v.drawnLines(), QStringList({"Nina", "Song", "01:05 / 03:30"}));
  EXPECT_EQ(v.view.toPlainText(), "Nina\nSong\n01:05 / 03:30");
}

TEST(TrackInfoView, LongTextsShrinkUntilArtistTitleAndTimeFitWithWordsWhole) {
  struct Case {
    const char* what;
    QString artist, title, time;
    QSize box;
  };
  const Case cases[] = {
      {"long artist and title", kLongArtist, kLongTitle, "01:05 / 03:30", kWindowBox},
      {"an hour-long song", "Drone Ensemble", "One Long Hour", "1:01:44 / 1:02:05", kWindowBox},
      {"one long word", "Supercalifragilisticexpialidocious", "Song", "03:30 / 04:00", kWindowBox},
      {"a window wider than the least", kLongArtist, kLongTitle, "01:05 / 03:30", {900, 314}},
  };
  for (const Case& c : cases) {
    View v(c.artist + "\n" + c.title + "\n" + c.time, c.box);
    const TrackInfoLayout& layout = v.view.layout();
    EXPECT_FALSE(layout.elided) << c.what;
    EXPECT_LE(layout.pixelSize, 48) << c.what;
    EXPECT_GE(layout.pixelSize, TrackInfoView::kSmallestPixelSize) << c.what;
    expectInsideBox(v.view, c.what);
    const QStringList lines = v.drawnLines();
    ASSERT_FALSE(lines.isEmpty()) << c.what;
    EXPECT_EQ(lines.back(), c.time) << c.what << ": the time is the last line, whole";
    // Wrapping only at spaces: the words come back exactly.
    EXPECT_EQ(lines.mid(0, lines.size() - 1).join(' '), c.artist + " " + c.title) << c.what;
  }
}

TEST(TrackInfoView, TooMuchTextIsCutWithAnEllipsisAndTheTimeStaysWhole) {
  // The title has 59 characters, so twelve copies with a space after each make 720, and trimmed()
  // takes off the last space.
  const QString longer = QString(kLongTitle + " ").repeated(12).trimmed();
  struct Case {
    const char* what;
    QString text;
    QSize box;
  };
  // The last two cases are extreme in opposite ways: one word with no space to wrap at, and ten
  // thousand line breaks with little text on each.
  const Case cases[] = {
      {"a title of twelve titles", kLongArtist + "\n" + longer + "\n01:05 / 03:30", kWindowBox},
      {"a box of three lines", kLongArtist + "\n" + kLongTitle + "\n01:05 / 03:30", {492, 75}},
      {"a title of a million letters", kLongArtist + "\n" + QString(1'000'000, 'x') + "\n01:05 / 03:30", kWindowBox},
      {"a title of ten thousand lines", kLongArtist + "\n" + QString("line\n").repeated(10'000) + "01:05 / 03:30",
       kWindowBox},
  };
  for (const Case& c : cases) {
    View v(c.text, c.box);
    const TrackInfoLayout& layout = v.view.layout();
    EXPECT_TRUE(layout.elided) << c.what;
    EXPECT_EQ(layout.pixelSize, TrackInfoView::kSmallestPixelSize) << c.what;
    expectInsideBox(v.view, c.what);
    const QStringList lines = v.drawnLines();
    ASSERT_GE(lines.size(), 2) << c.what;
    EXPECT_EQ(lines.back(), "01:05 / 03:30") << c.what;
    // Only the first three characters are compared, since the artist itself may be wrapped or cut.
    EXPECT_TRUE(lines.front().startsWith(c.text.left(3))) << c.what << ": the artist comes first";
    // 0x2026 is the ellipsis character. The test leaves open which line carries it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) { return l.endsWith(QChar(0x2026)); }))
        << c.what << ": " << lines.join('|').toStdString();
  }
}

TEST(TrackInfoView, AWordWiderThanTheBoxAtTheLeastSizeIsBrokenNotLost) {
  const QString word(70, 'W');
  View v(word + "\nSong\n01:05 / 03:30");
  EXPECT_EQ(v.view.layout().pixelSize, TrackInfoView::kSmallestPixelSize);
  expectInsideBox(v.view, "long word");
  const QStringList lines = v.drawnLines();
  // The four lines are two pieces of the word, then Song and the time. Joining the pieces with
  // nothing between them shows that no letter was lost and no hyphen added.
  ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
  EXPECT_EQ(lines[0] + lines[1], word);
  EXPECT_EQ(lines.back(), "01:05 / 03:30");
}

TEST(TrackInfoView, PaintsTheTimeInsideItsMarginAndNothingOutside) {
  View v(kLongArtist + "\n" + kLongTitle + "\n01:05 / 03:30");
  QImage image(v.view.size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  // DrawWindowBackground is left out of the flags, so the white fill is not covered by the window
  // background and other colours come from the widget's own drawing.
  v.view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // QRect's bottom() and right() are the last row and column inside the area, hence the inclusive
  // loops here and the + 1 in the margin checks below.
  auto inked = [&](const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (image.pixel(x, y) != qRgb(255, 255, 255)) return true;
    return false;
  };
  // toAlignedRect() rounds the fractional rectangle outwards; the intersection then keeps pixel()
  // within the image.
  EXPECT_TRUE(inked(v.view.layout().lines.back().rect.toAlignedRect() & image.rect())) << "the time is drawn";
  const QRect box = v.view.contentsRect();
  EXPECT_FALSE(inked({0, 0, image.width(), box.top()}));
  EXPECT_FALSE(inked({0, box.bottom() + 1, image.width(), image.height() - box.bottom() - 1}));
  EXPECT_FALSE(inked({box.right() + 1, 0, image.width() - box.right() - 1, image.height()}));
}

TEST(TrackInfoView, ARelayoutFollowsSizeAndText) {
  View v(kLongArtist + "\n" + kLongTitle + "\n01:05 / 03:30");
  const int inWindow = v.view.layout().pixelSize;
  // The height stays at 314, so the larger font can only come from the added width.
  v.view.resize(1600, 314);
  EXPECT_GT(v.view.layout().pixelSize, inWindow);
  v.view.setPlainText("Please Wait\nShutting Down");
  EXPECT_EQ(v.drawnLines(), QStringList({"Please Wait", "Shutting Down"}));
  v.view.setPlainText("");
  // Empty text still gives one empty line, unlike the tiny box below, which gives no lines.
  EXPECT_EQ(v.drawnLines(), QStringList({""}));
  v.view.resize(8, 8);  // smaller than its margins: nothing to draw in
  EXPECT_TRUE(v.view.layout().lines.empty());
  // Painting has to cope with an empty list of lines; getting through the call is the whole check.
  v.view.grab();
}

}  // namespace
}  // namespace brelvox
