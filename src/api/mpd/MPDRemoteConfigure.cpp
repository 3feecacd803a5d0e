#include <charconv>

#include <QInputDialog>

#include "api/mpd/MPDRemote.h"
#include "platform/json/Settings.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

namespace {

const QString kTitle = QStringLiteral("Input");

// The answer, or nullopt when the dialog was cancelled.
std::optional<std::string> ask(QWidget* parent, const char* message, const std::string& current,
                               QLineEdit::EchoMode echo = QLineEdit::Normal) {
  bool ok = false;
  QString answer = QInputDialog::getText(parent, kTitle, QString::fromUtf8(message), echo,
                                         QString::fromStdString(current), &ok);
  if (!ok) return std::nullopt;
  return answer.toStdString();
}

std::optional<int> readPort(const std::string& text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

}  // namespace

void MPDRemote::configure(QWidget* parent) {
  if (auto server = ask(parent, "Enter Hostname or IP of MPD Server", settings_.getString("mpdServer", "127.0.0.1")))
    settings_.put("mpdServer", *server);
  if (auto answer = ask(parent, "Enter port of MPD Server (leave default if unsure)",
                        settings_.getString("mpdPort", "6600"))) {
    auto port = readPort(*answer);
    if (!port) return;
    settings_.put("mpdPort", *port);
  }
  // The password is typed into a masked field so it is not shown on screen.
  if (auto password = ask(parent, "Enter Password for MPD Server", settings_.getString("mpdPassword", ""),
                          QLineEdit::Password))
    settings_.put("mpdPassword", *password);
  else
    settings_.remove("mpdPassword");
  // The dialogs run on the window's thread, which must not wait for a server that may never answer.
  TaskRunner::shared().run("MPDRemote configure", [self = shared_from_this()] { self->mpdConnect(); });
}

}  // namespace brelvox
