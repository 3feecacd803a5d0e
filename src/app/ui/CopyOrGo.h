#pragma once
// The dialog through which every address the program offers the user passes: shown as text and as a
// QR code, opened in the browser, copied, or its QR code saved.

#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QImage>

class QPushButton;
class QTextEdit;

namespace brelvox {

class ImageAutoView;

class CopyOrGo : public QDialog {
 public:
  // How the dialog reaches the desktop; tests replace them.
  struct Desktop {
    std::function<bool(const QUrl&)> openUrl;
    std::function<std::optional<QString>(QWidget* parent)> chooseSaveFile;
    static Desktop system();
  };

  CopyOrGo(QWidget* parent, const std::string& address, Desktop desktop = Desktop::system());

  static QImage QRCode(const std::string& text);
  // The chosen file with ".png" appended when its name lacks it.
  static QString withPngSuffix(const QString& path);

  QTextEdit* urlField() const { return urlField_; }
  QPushButton* button(const QString& label) const;

 private:
  void openInBrowser();
  void copyUrl();
  void saveQr();

  Desktop desktop_;
  QImage myQR_;
  QTextEdit* urlField_ = nullptr;
  ImageAutoView* qrView_ = nullptr;
};

}  // namespace brelvox
