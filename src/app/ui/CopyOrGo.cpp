/*
 * Offers an address to the user and leaves the dialog only when the chosen step has worked. The
 * constructor draws the QR code from the address once and fills the text field with it. Opening
 * and copying read the field as it stands at the click, while saving writes the QR code made at
 * the start. The desktop is reached through the two functions in Desktop, and an unset one counts
 * as a refusal.
 */
#include "app/ui/CopyOrGo.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "app/ui/ImageAutoView.h"
#include "platform/images/QrCode.h"

namespace brelvox {

// An invalid URL is refused before it reaches the desktop. The file dialog reports a cancel as an
// empty path, which becomes nullopt here.
CopyOrGo::Desktop CopyOrGo::Desktop::system() {
  Desktop d;
  d.openUrl = [](const QUrl& url) { return url.isValid() && QDesktopServices::openUrl(url); };
  d.chooseSaveFile = [](QWidget* parent) -> std::optional<QString> {
    QString path = QFileDialog::getSaveFileName(parent, "Specify a Location to save this QR", QString(), "PNG Image (*.png)");
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  return d;
}

QImage CopyOrGo::QRCode(const std::string& text) { return qrCodeImage(text, 150); }

QString CopyOrGo::withPngSuffix(const QString& path) { return path.endsWith(".png") ? path : path + ".png"; }

CopyOrGo::CopyOrGo(QWidget* parent, const std::string& address, Desktop desktop)
    : QDialog(parent), desktop_(std::move(desktop)), myQR_(QRCode(address)) {
  setWindowTitle("Brelvox wants to open a URL");
  setModal(true);
  auto* content = new QVBoxLayout(this);
  content->setContentsMargins(5, 5, 5, 5);

  auto* middle = new QHBoxLayout;
  qrView_ = new ImageAutoView(myQR_);
  qrView_->setFixedWidth(150);
  qrView_->setMinimumHeight(150);
  middle->addWidget(qrView_);
  urlField_ = new QTextEdit;
  urlField_->setAcceptRichText(false);
  urlField_->setPlainText(QString::fromStdString(address));
  urlField_->setLineWrapMode(QTextEdit::WidgetWidth);
  // Breaks at any character, since an address has no spaces to wrap at.
  urlField_->setWordWrapMode(QTextOption::WrapAnywhere);
  urlField_->setMaximumSize(320, 240);
  // Five lines of text plus 12 px for the frame and margins: a line spacing of 17 px gives 97 px.
  urlField_->setFixedHeight(urlField_->fontMetrics().lineSpacing() * 5 + 12);
  middle->addWidget(urlField_, 1);
  content->addLayout(middle, 1);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto add = [this, row](const char* label, void (CopyOrGo::*action)()) {
    auto* b = new QPushButton(label);
    connect(b, &QPushButton::clicked, this, action);
    row->addWidget(b);
    return b;
  };
  add("Cancel", &CopyOrGo::reject);
  add("Save QR", &CopyOrGo::saveQr);
  add("Copy URL", &CopyOrGo::copyUrl);
  QPushButton* go = add("Open in Browser", &CopyOrGo::openInBrowser);
  go->setDefault(true);
  content->addLayout(row);

  resize(700, 240);
  // Must follow resize, because rect() has to have the final size for the dialog to be centred on
  // its parent.
  if (parent) move(parent->geometry().center() - rect().center());
}

QPushButton* CopyOrGo::button(const QString& label) const {
  for (QPushButton* b : findChildren<QPushButton*>())
    if (b->text() == label) return b;
  return nullptr;
}

// If the text is no valid URL or the desktop refuses it, the dialog stays open for another choice.
void CopyOrGo::openInBrowser() {
  const QUrl url(urlField_->toPlainText(), QUrl::StrictMode);
  if (desktop_.openUrl && desktop_.openUrl(url)) accept();
}

void CopyOrGo::copyUrl() {
  QGuiApplication::clipboard()->setText(urlField_->toPlainText());
  accept();
}

// A cancelled file choice, a null QR image or a failed write leaves the dialog open.
void CopyOrGo::saveQr() {
  auto chosen = desktop_.chooseSaveFile ? desktop_.chooseSaveFile(this) : std::nullopt;
  if (!chosen) return;
  if (!myQR_.isNull() && myQR_.save(withPngSuffix(*chosen), "PNG")) accept();
}

}  // namespace brelvox
