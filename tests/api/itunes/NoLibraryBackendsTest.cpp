// What the three backends that start a tool per operation share: nothing to configure, no library,
// no artwork, and a volume that is sent only when it differs from the kept one.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "api/audacious/AudaciousRemote.h"
#include "api/itunes/OSAScriptRemote.h"
#include "api/itunes/VBScriptRemote.h"
#include "platform/json/Settings.h"
#include "support/FakePlayer.h"
#include "support/ProcessScript.h"

namespace brelvox {
namespace {

using test::ScriptedLauncher;

struct Backend {
  const char* name;
  std::function<PlayerPtr(Settings&, ProcessLauncherPtr)> make;
};

const Backend kBackends[] = {
    {"audacious", [](Settings& s, ProcessLauncherPtr l) { return std::make_shared<AudaciousRemote>(s, l); }},
    {"osascript", [](Settings& s, ProcessLauncherPtr l) { return std::make_shared<OSAScriptRemote>(s, l); }},
    {"vbscript", [](Settings& s, ProcessLauncherPtr l) { return std::make_shared<VBScriptRemote>(s, l); }},
};

// Closes the first message box that opens and keeps what it showed.
class MessageBoxCloser {
 public:
  MessageBoxCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || shown_) return;
      shown_ = true;
      text_ = box->text().toStdString();
      icon_ = box->icon();
      parent_ = box->parentWidget();
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(5);
  }
  bool shown() const { return shown_; }
  const std::string& text() const { return text_; }
  QMessageBox::Icon icon() const { return icon_; }
  QWidget* parent() const { return parent_; }

 private:
  QTimer timer_;
  bool shown_ = false;
  std::string text_;
  QMessageBox::Icon icon_ = QMessageBox::NoIcon;
  QWidget* parent_ = nullptr;
};

TEST(NoLibraryBackendsTest, ConfigureShowsNothingToConfigureAndRunsNothing) {
  for (const Backend& backend : kBackends) {
    Settings settings;
    auto launcher = std::make_shared<ScriptedLauncher>();
    auto remote = backend.make(settings, launcher);
    QWidget window;
    MessageBoxCloser closer;
    remote->configure(&window);
    EXPECT_TRUE(closer.shown()) << backend.name;
    EXPECT_EQ(closer.text(), "Nothing to configure!") << backend.name;
    EXPECT_EQ(closer.icon(), QMessageBox::Information) << backend.name;
    EXPECT_EQ(closer.parent(), &window) << backend.name;
    EXPECT_EQ(settings.snapshot(), Json::object()) << backend.name;
    EXPECT_EQ(launcher->runs(), 0u) << backend.name;
  }
}

TEST(NoLibraryBackendsTest, NoLibraryNoArtworkAndNoRunForThem) {
  for (const Backend& backend : kBackends) {
    Settings settings;
    auto launcher = std::make_shared<ScriptedLauncher>();
    auto remote = backend.make(settings, launcher);
    EXPECT_EQ(remote->searchLibrary("anything"), std::nullopt) << backend.name;
    remote->enqueue(std::make_shared<test::FakeTrack>("Ann", "One"));
    EXPECT_EQ(remote->getArtwork(), nullptr) << backend.name;
    // The constructor's record has volume 0: a request of 0 or below sends nothing.
    remote->setVolume(0);
    remote->setVolume(-5);
    EXPECT_EQ(launcher->runs(), 0u) << backend.name;
  }
}

}  // namespace
}  // namespace brelvox
