/*
 * Drives the address dialog through its buttons and checks the outcome: an opened URL, the
 * clipboard text or a saved QR image. RecordingDesktop takes the place of the browser and the file
 * chooser, so no outside window appears. The QR code is read back by an external decoder, and the
 * image placement is checked as plain arithmetic.
 */
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "app/ui/CopyOrGo.h"
#include "app/ui/ImageAutoView.h"

namespace brelvox {
namespace {

// The callbacks hold a pointer to this object, so it has to outlive the dialog; the tests declare
// it first for that reason. An empty saveAs plays a chooser closed without a choice.
struct RecordingDesktop {
  std::vector<QString> opened;
  std::optional<QString> saveAs;
  CopyOrGo::Desktop desktop() {
    return {[this](const QUrl& url) {
              opened.push_back(url.toString());
              return true;
            },
            [this](QWidget*) { return saveAs; }};
  }
};

TEST(CopyOrGo, QrCodeReadsBackAsTheAddress) {
  const std::string address = "http://127.0.0.1:6123/?s=00:11:22:33:44:55";
  QImage qr = CopyOrGo::QRCode(address);
  ASSERT_EQ(qr.size(), QSize(150, 150));
  QTemporaryDir dir;
  const QString file = dir.filePath("qr.png");
  ASSERT_TRUE(qr.save(file));
  QProcess zbar;
  // Needs zbarimg on the path; if it cannot start, the wait below fails. The raw option leaves out
  // the symbol type before the text, and trimming removes the final line break, so the output can
  // be compared with the address as it is.
  zbar.start("zbarimg", {"--raw", "-q", file});
  ASSERT_TRUE(zbar.waitForFinished(20000));
  EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), address);
}

TEST(CopyOrGo, OpenInBrowserOpensTheEditedAddress) {
  RecordingDesktop desktop;
  CopyOrGo dialog(nullptr, "http://127.0.0.1:6123/", desktop.desktop());
  // The text is changed after construction, so the opened address shows that the button reads the
  // field and not the constructor's argument.
  dialog.urlField()->setPlainText("http://127.0.0.2:6123/");
  dialog.button("Open in Browser")->click();
  ASSERT_EQ(desktop.opened.size(), 1u);
  EXPECT_EQ(desktop.opened[0], "http://127.0.0.2:6123/");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.button("Open in Browser")->isDefault());
  EXPECT_EQ(dialog.windowTitle(), "Brelvox wants to open a URL");
}

TEST(CopyOrGo, CopyUrlPutsTheTextOnTheClipboard) {
  RecordingDesktop desktop;
  CopyOrGo dialog(nullptr, "https://127.0.0.1/projects/brelvox/", desktop.desktop());
  dialog.button("Copy URL")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://127.0.0.1/projects/brelvox/");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(CopyOrGo, SaveQrAppendsPngAndAClosedChooserKeepsTheDialogOpen) {
  QTemporaryDir dir;
  RecordingDesktop desktop;
  CopyOrGo dialog(nullptr, "http://127.0.0.1:6123/", desktop.desktop());
  dialog.show();
  dialog.button("Save QR")->click();
  EXPECT_TRUE(dialog.isVisible()) << "nothing chosen: the dialog stays";
  // The chosen name has no suffix, so the image has to turn up as qr.png. The dialog closes only
  // now that a file was chosen.
  desktop.saveAs = dir.filePath("qr");
  dialog.button("Save QR")->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(QImage(dir.filePath("qr.png")).size(), QSize(150, 150));
  EXPECT_EQ(CopyOrGo::withPngSuffix("/tmp/a.png"), "/tmp/a.png");
  EXPECT_EQ(CopyOrGo::withPngSuffix("/tmp/qr"), "/tmp/qr.png");
}

TEST(CopyOrGo, DialogLooksRight) {
  RecordingDesktop desktop;
  CopyOrGo dialog(nullptr, "http://127.0.0.1:6123/", desktop.desktop());
  dialog.show();
  EXPECT_EQ(dialog.size(), QSize(700, 240));
  // Only the saving is checked. The picture goes to the build directory for someone to look at.
  EXPECT_TRUE(dialog.grab().save(QDir(BRELVOX_BINARY_DIR).filePath("url-dialog.png")));
}

TEST(ImageAutoView, ImageIsScaledToFitKeepingItsAspectAndCentred) {
  // The smaller of the two scales wins. For 300x200 they are 2 and 1.33, so the image becomes
  // 200x200 with (300 - 200) / 2 = 50 left on each side. For 100x300 it shrinks to 100x100 and
  // starts at y = 100. An empty image gives an empty rectangle instead of a division by zero.
  EXPECT_EQ(ImageAutoView::placement({150, 150}, {300, 200}), QRect(50, 0, 200, 200));
  EXPECT_EQ(ImageAutoView::placement({150, 150}, {100, 300}), QRect(0, 100, 100, 100));
  EXPECT_TRUE(ImageAutoView::placement({0, 0}, {100, 100}).isEmpty());
}

}  // namespace
}  // namespace brelvox
