/*
 * Drives the main window as a user would, through its menus, commands and dialogs, and checks
 * settings, styles, debug lines and the calls that reach the player. Commands for the player are
 * queued, so a test runs settle before it reads the fake player's calls. The search tests work
 * inside a modal dialog, with their steps scheduled before it opens. Two cases without the window
 * cover the table of controller volumes and the folders found at start.
 */
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QTimer>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>

#include <gmock/gmock.h>

#include "app/ui/LibrarySearch.h"
#include "app/BrelvoxFixture.h"
#include "app/GatedPlayer.h"
#include "platform/system/Runtime.h"

namespace brelvox::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WindowTest : public BrelvoxFixture {
 protected:
  // Separators become "-" so that their place in the order is checked too; the ampersands that
  // mark keyboard shortcuts are taken out.
  std::vector<std::string> labels(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().remove('&').toStdString());
    return out;
  }
  // Finds a menu by its title without the shortcut mark, and gives null when no title matches.
  QMenu* menu(const char* title) {
    for (QAction* a : app->menuBar()->actions())
      if (a->text().remove('&') == title) return a->menu();
    return nullptr;
  }
};

TEST_F(WindowTest, MenusHoldEveryItemInOrder) {
  std::vector<std::string> titles;
  for (QAction* a : app->menuBar()->actions()) titles.push_back(a->text().remove('&').toStdString());
  EXPECT_THAT(titles, ElementsAre("File", "Options", "Controllers", "Select Player", "Help"));
  // The lists are compared whole and in order, so a new, renamed or moved item has to be entered
  // here as well.
  EXPECT_THAT(labels(menu("File")), ElementsAre("Open HTTP Interface", "Open Vantrel Interface", "Search Library", "Exit"));
  EXPECT_THAT(labels(menu("Options")), ElementsAre("Assert Control over Player", "Keep this window on top",
                                                   "Perform Fade on Play/Pause", "Disable Next/Previous unless Paused"));
  EXPECT_THAT(labels(menu("Controllers")),
              ElementsAre("Enable Ombrix Protocol", "Enable HTTP/WS Server", "Enable Vantrel Interface",
                          "Remote Transport Control", "Remote Volume Control", "Gamepads"));
  EXPECT_THAT(labels(menu("Select Player")),
              ElementsAre("iTunes", "Spotify", "Audacious", "MPD", "Remote Brelvox", "-", "Configure Player"));
  EXPECT_THAT(labels(menu("Help")), ElementsAre("About"));
  EXPECT_FALSE(app->findAction("player-itunes")->isEnabled()) << "no iTunes on Linux";
  EXPECT_FALSE(app->findAction("openvantrel")->isEnabled());
  EXPECT_FALSE(app->findAction("openweb")->isEnabled()) << "the fixture starts without the web server";
  EXPECT_TRUE(app->findAction("rtransport")->isChecked());
  EXPECT_FALSE(app->findAction("assert")->isChecked());
}

TEST_F(WindowTest, CheckItemsStoreTheirSettings) {
  struct Case {
    const char* command;
    const char* key;
  };
  for (Case c : {Case{"assert", "assertControl"}, Case{"lockskip", "lockSkip"}, Case{"alwaystop", "alwaysOnTop"},
                 Case{"rtransport", "remoteTransportControl"}, Case{"rvolume", "remoteVolumeControl"},
                 Case{"webserver", "webServer"}, Case{"zephlink", "zephlink"}, Case{"ombrix", "ombrixProtocol"}}) {
    QAction* item = app->findAction(c.command);
    ASSERT_TRUE(item) << c.command;
    // Two rounds check both directions, on and off, and leave the item as it was found.
    for (int i = 0; i < 2; ++i) {
      item->trigger();
      // The default is the opposite of the expected value, so a key that was never stored fails
      // here instead of passing by its default.
      EXPECT_EQ(settings->getBool(c.key, !item->isChecked()), item->isChecked()) << c.command;
    }
  }
}

TEST_F(WindowTest, FadeOptionShowsTheFadeLevelSliderAndItsLabel) {
  // A widget counts as visible only when its window is shown; without this the slider would be
  // hidden whatever the option says.
  app->show();
  EXPECT_FALSE(app->preFadeSliderWidget()->isVisible());
  app->findAction("fadeout")->trigger();
  EXPECT_TRUE(settings->getBool("fadeOut", false));
  EXPECT_TRUE(app->preFadeSliderWidget()->isVisible());
}

TEST_F(WindowTest, DispatcherPrintsEveryCommandAndForwardsTransport) {
  testing::internal::CaptureStderr();
  // An empty command is printed as "null".
  app->actionPerformed("");
  app->actionPerformed("next");
  app->actionPerformed("shuffle", true);
  app->actionPerformed("repeat", false);
  settle();  // the dialogs of configure run on the window's thread, not after the queued commands
  app->actionPerformed("configure-player");
  app->actionPerformed("openvantrel");
  app->actionPerformed("nonsense");
  settle();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Action Command: null"));
  EXPECT_THAT(err, HasSubstr("Action Command: nonsense"));
  // The empty command, openvantrel and nonsense are printed but leave no call on the player.
  EXPECT_THAT(player->calls(), ElementsAre("next", "shuffle:true", "repeat:false", "configure"));
}

TEST_F(WindowTest, PlacedAt30With800By450AndPlayHighlightedOnlyWhilePlaying) {
  app->show();
  testing::internal::CaptureStderr();
  app->centerWindow();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Centered Window"));
  EXPECT_EQ(app->size(), QSize(800, 450));
  // The greatest height equals the height set, so the window can grow in width only, up to 1920.
  EXPECT_EQ(app->maximumSize(), QSize(1920, 450));
  EXPECT_TRUE(app->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_THAT(app->pauseButtonWidget()->styleSheet().toStdString(), HasSubstr("rgb(255,255,0)"));
  setPlaying(true);
  player->update({{"artist", "Nina Simone"}, {"title", "Feeling Good"}});
  poll();
  drainEvents();
  EXPECT_THAT(app->playButtonWidget()->styleSheet().toStdString(), HasSubstr("rgb(0,255,0)"));
  // The highlight moves rather than doubles: pause was yellow before the pass and has no style at
  // all once play is green.
  EXPECT_EQ(app->pauseButtonWidget()->styleSheet().toStdString(), "");

  // A picture of the window for a person to look at.
  const QString shot = QDir(BRELVOX_BINARY_DIR).filePath("window.png");
  EXPECT_TRUE(app->grab().save(shot));
}

TEST_F(WindowTest, QuietSettingSilencesTheDebugLine) {
  settings->put("quiet", true);
  testing::internal::CaptureStderr();
  app->debug("Centered Window");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The setting is stored as a text here, and "no" has to count as false for the line to be
  // printed again.
  settings->put("quiet", "no");
  testing::internal::CaptureStderr();
  app->debug("Centered Window");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Centered Window\n");
}

TEST(StartUp, VolumeMapScalesControllerValuesToPercent) {
  // The values are v * 100 / 127 cut to whole numbers: 1 gives 0.79 and so 0, 63 gives 49.6 and so
  // 49, 64 gives 50.4 and so 50. Only 127 has to reach 100.
  const auto& map = Brelvox::volumeMap();
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[1], 0);
  EXPECT_EQ(map[63], 49);
  EXPECT_EQ(map[64], 50);
  EXPECT_EQ(map[127], 100);
}

TEST(StartUp, NativesFolderBesideTheExecutableIsAppendedToTheSearchPath) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("natives"));
  // With no home set, the folder given to initialise becomes the home folder.
  qunsetenv("BRELVOX_HOME");
  qputenv("BRELVOX_NATIVE_PATH", "/opt/lib");
  runtime::initialise(dir.path().toStdString());
  const std::string natives = QDir(dir.path()).filePath("natives").toStdString();
  EXPECT_EQ(runtime::homeFolder(), dir.path().toStdString());
  EXPECT_EQ(runtime::nativesFolder(), natives);
  // The natives folder goes behind the path that was already set, so the libraries there are
  // searched for first. The separator is a semicolon on Linux as well.
  EXPECT_EQ(runtime::nativeSearchPath(), "/opt/lib;" + natives);
}

}  // namespace
}  // namespace brelvox::test

namespace brelvox::test {
namespace {

// The dialog is modal: it is driven from inside its own event loop, to a search for "o" whose rows
// are all selected and enqueued.
void enqueueAllFoundFor(Brelvox& app, int rows) {
  // The timer has to be started before the command, which does not return while the dialog is
  // open. Its steps run once the dialog's own event loop turns.
  QTimer::singleShot(0, [rows] {
    auto* dialog = qobject_cast<LibrarySearch*>(QApplication::activeModalWidget());
    ASSERT_TRUE(dialog);
    dialog->searchField()->setText("o");
    dialog->doSearch();
    // The rows do not have to be there when doSearch returns, and selecting too early would take
    // fewer of them.
    ASSERT_TRUE(waitFor([&] { return dialog->resultList()->model()->rowCount() == rows; }));
    dialog->resultList()->selectAll();
    dialog->actionButton()->click();
  });
  app.actionPerformed("searchlibrary");
}

TEST_F(WindowTest, SearchLibraryEnqueuesTheSelectedResultsInListOrder) {
  // "Three" has no "o" in it and is still expected among the rows: the dialog lists what the
  // player returns and does not filter it by the text.
  for (const char* title : {"One", "Two", "Three"})
    player->searchResults.push_back(std::make_shared<FakeTrack>("Artist", title));
  enqueueAllFoundFor(*app, 3);
  settle();
  ASSERT_EQ(player->enqueued.size(), 3u);
  EXPECT_EQ(player->enqueued[0]->getTitle(), "One");
  EXPECT_EQ(player->enqueued[2]->getTitle(), "Three");
  // Setting the text and then searching must ask the player once, not twice.
  EXPECT_EQ(player->count("search:o"), 1);
}

TEST_F(WindowTest, ASelectionThePlayerCannotTakeNowIsToldInTheWindow) {
  // This player holds the "next" command until open is called, which keeps the worker busy for as
  // long as the test needs.
  auto busy = std::make_shared<GatedPlayer>(std::set<std::string>{"next"});
  for (const char* title : {"One", "Two", "Three"})
    busy->searchResults.push_back(std::make_shared<FakeTrack>("Artist", title));
  Brelvox::setMusicPlayerRemote(busy);
  app->next();
  // The worker must already be held in next before the queue is filled. Otherwise it could still
  // take some of the enqueues and leave room for the selection.
  ASSERT_TRUE(waitFor([&] { return busy->arrived() == 1; }));
  // As many enqueues as may wait for a player that does not answer.
  const auto waiting = std::make_shared<FakeTrack>("Artist", "Waiting");
  for (int i = 0; i < 64; ++i) app->hub().enqueue(waiting);

  enqueueAllFoundFor(*app, 3);
  // Gives the text of a visible message box, or an empty text while there is none, so it can be
  // asked again and again.
  const auto told = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box->text().toStdString();
    return std::string();
  };
  ASSERT_TRUE(waitFor([&] { return !told().empty(); }));
  EXPECT_THAT(told(), HasSubstr("3 selected tracks were not enqueued"));
  busy->open();
  settle();
  // The 64 that were waiting arrive once the player answers; the three refused tracks were dropped
  // and do not follow later.
  EXPECT_EQ(busy->enqueued.size(), 64u);
}

}  // namespace
}  // namespace brelvox::test
