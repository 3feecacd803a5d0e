/*
 * Tests the library search dialog, whose search runs on a worker thread while the window goes on
 * handling events. SearchablePlayer can hold a search at a gate, which lets a test look at the
 * dialog in the middle of it or destroy it first. Results reach the dialog only while events are
 * processed, so the helpers wait by running the event loop. runDialog handles the modal case,
 * where showDialog blocks until something closes the dialog.
 */
#include "app/ui/LibrarySearch.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/ui/MusicPlayerTrackCellRenderer.h"
#include "platform/threads/TaskRunner.h"
#include "support/FakePlayer.h"

namespace brelvox {
namespace {

using test::FakePlayer;
using test::FakeTrack;

// A library whose search may be held back, may have no library at all, or may fail.
class SearchablePlayer : public FakePlayer {
 public:
  enum class Answer { Tracks, NoLibrary, Failure };

  TrackList searchLibrary(const std::string& text) override {
    searchThread = std::this_thread::get_id();
    std::unique_lock lock(gateMutex_);
    // The condition also covers a release that came before the wait. The limit of five seconds
    // lets the worker go on if a test fails before it calls release, so it cannot hang the whole
    // run.
    gate_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
    // The gate is needed only for waiting, so it is opened again before the answer is worked out
    // or the exception is thrown.
    lock.unlock();
    if (answer == Answer::NoLibrary) return std::nullopt;
    if (answer == Answer::Failure) throw std::runtime_error("library gone");
    return FakePlayer::searchLibrary(text);
  }
  void hold() {
    std::lock_guard lock(gateMutex_);
    released_ = false;
  }
  void release() {
    std::lock_guard lock(gateMutex_);
    released_ = true;
    gate_.notify_all();
  }

  // A plain field, so it has to be set before the search starts, as the worker reads it.
  Answer answer = Answer::Tracks;
  // Written on the worker and read by the test, hence atomic.
  std::atomic<std::thread::id> searchThread;

 private:
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool released_ = true;
};

// Sleeping here would block the GUI thread and the awaited result could not arrive, so the time is
// spent on events, up to 20 ms a round. The condition is asked once more at the end, so one that
// came true in the last round still counts.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Sends the events directly to the widget, so it works without keyboard focus and the key has been
// handled when it returns.
void press(QWidget* target, Qt::Key key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &up);
}

// Types text into the field and presses Enter; returns once the results are in.
bool searchFor(LibrarySearch& dialog, const QString& text) {
  dialog.searchField()->setText(text);
  press(dialog.searchField(), Qt::Key_Return);
  // Enter disables the field at once and the end of the search enables it again, so an enabled
  // field means the search is over, also when it failed.
  return waitUntil([&] { return dialog.searchField()->isEnabled(); });
}

void selectRows(LibrarySearch& dialog, std::initializer_list<int> rows) {
  auto* selection = dialog.resultList()->selectionModel();
  // Select adds each row to those already chosen; a clearing flag would leave only the last one.
  for (int row : rows) selection->select(dialog.resultList()->model()->index(row, 0), QItemSelectionModel::Select);
}

// Runs showDialog and acts on the dialog once it is open.
std::vector<TrackPtr> runDialog(MusicPlayerRemote& player, const std::function<void(LibrarySearch&)>& act) {
  // Queued before showDialog is called, because that call does not return while the dialog is
  // open. The timer then fires inside the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    waitUntil([] { return dynamic_cast<LibrarySearch*>(QApplication::activeModalWidget()) != nullptr; });
    // Becomes null by itself if the action destroys the dialog, which makes the later check
    // possible.
    QPointer<LibrarySearch> dialog = dynamic_cast<LibrarySearch*>(QApplication::activeModalWidget());
    if (!dialog) return;
    act(*dialog);
    if (dialog && dialog->isVisible()) dialog->reject();  // a failed step must not leave the dialog open
  });
  return LibrarySearch::showDialog(nullptr, "Enqueue", player);
}

std::vector<std::string> titles(const std::vector<TrackPtr>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t->getTitle());
  return out;
}

class LibrarySearchTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* title : {"One", "Two", "Three", "Rock & <Roll>", "Five"})
      player.searchResults.push_back(std::make_shared<FakeTrack>("Artist of " + std::string(title), title));
  }
  // The player is destroyed with the test object, so no worker may still be searching in it after
  // this point.
  void TearDown() override { EXPECT_TRUE(TaskRunner::shared().waitIdle(5000)); }

  SearchablePlayer player;
};

TEST_F(LibrarySearchTest, EnterSearchesOnAWorkerThreadWhileTheWindowStaysResponsive) {
  LibrarySearch dialog(nullptr, "Enqueue", player);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Library Search");
  EXPECT_EQ(dialog.size(), QSize(400, 450));
  EXPECT_EQ(dialog.resultList()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  player.hold();
  dialog.searchField()->setText("o");
  press(dialog.searchField(), Qt::Key_Return);
  EXPECT_FALSE(dialog.searchField()->isEnabled());
  EXPECT_FALSE(dialog.searchButton()->isEnabled());
  // The GUI thread goes on handling events while the search waits.
  bool ticked = false;
  // This timer can fire only if the GUI thread is free, which a search running on it would
  // prevent. The field must still be disabled afterwards, proving that the search had not ended in
  // between.
  QTimer::singleShot(10, [&] { ticked = true; });
  EXPECT_TRUE(waitUntil([&] { return ticked; }));
  EXPECT_FALSE(dialog.searchField()->isEnabled());
  player.release();
  ASSERT_TRUE(waitUntil([&] { return dialog.searchField()->isEnabled(); }));
  EXPECT_TRUE(dialog.searchButton()->isEnabled());
  // The search noted the thread it ran on, so this shows directly that it was not the GUI thread.
  EXPECT_NE(player.searchThread.load(), std::this_thread::get_id());
  EXPECT_EQ(player.calls(), std::vector<std::string>{"search:o"});
  ASSERT_EQ(dialog.resultList()->model()->rowCount(), 5);
  EXPECT_EQ(dialog.resultList()->model()->index(2, 0).data(MusicPlayerTrackCellRenderer::ArtistRole), "Artist of Three");
  EXPECT_TRUE(dialog.isVisible());  // Enter did not press a button
  // A second search replaces the list.
  dialog.searchButton()->click();
  ASSERT_TRUE(waitUntil([&] { return dialog.searchField()->isEnabled(); }));
  // Still 5 rows: results added to the old ones would give 10.
  EXPECT_EQ(dialog.resultList()->model()->rowCount(), 5);
}

TEST_F(LibrarySearchTest, NoLibraryOrAFailedSearchLeavesTheListEmptyAndEnablesTheFieldAgain) {
  // One answer is an empty optional and the other an exception thrown on the worker. Neither may
  // leave the field disabled, or the user could not search again.
  for (auto answer : {SearchablePlayer::Answer::NoLibrary, SearchablePlayer::Answer::Failure}) {
    player.answer = answer;
    LibrarySearch dialog(nullptr, "Enqueue", player);
    dialog.show();
    ASSERT_TRUE(searchFor(dialog, "x"));
    EXPECT_EQ(dialog.resultList()->model()->rowCount(), 0);
    EXPECT_TRUE(dialog.searchButton()->isEnabled());
  }
}

TEST_F(LibrarySearchTest, ThreeSelectedResultsComeBackInListOrder) {
  auto chosen = runDialog(player, [](LibrarySearch& dialog) {
    ASSERT_TRUE(searchFor(dialog, "e"));
    // Selected in the order 3, 0, 1 but returned as rows 0, 1, 3, so the list order decides and
    // not the order of the clicks.
    selectRows(dialog, {3, 0, 1});
    if (const char* shot = std::getenv("BRELVOX_SCREENSHOT")) {
      // The condition is never true; this just runs the event loop for 200 ms so that the dialog
      // is painted before the picture is taken.
      waitUntil([] { return false; }, 200);
      dialog.grab().save(shot);
    }
    dialog.actionButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  });
  EXPECT_EQ(titles(chosen), (std::vector<std::string>{"One", "Two", "Rock & <Roll>"}));
}

TEST_F(LibrarySearchTest, EscapeCancelAndTheCloseBoxReturnNothingEvenWithRowsSelected) {
  const std::vector<std::function<void(LibrarySearch&)>> closers = {
      [](LibrarySearch& d) { press(d.searchField(), Qt::Key_Escape); },
      [](LibrarySearch& d) { d.cancelButton()->click(); },
      [](LibrarySearch& d) { d.close(); },
  };
  // Rows are selected before each way of closing, so an empty result shows that the selection was
  // thrown away and not that there was none.
  for (size_t i = 0; i < closers.size(); ++i) {
    auto chosen = runDialog(player, [&](LibrarySearch& dialog) {
      ASSERT_TRUE(searchFor(dialog, "e"));
      selectRows(dialog, {0, 2});
      closers[i](dialog);
      EXPECT_FALSE(dialog.isVisible()) << "closer " << i;
    });
    EXPECT_TRUE(chosen.empty()) << "closer " << i;
  }
}

TEST_F(LibrarySearchTest, ASearchStillRunningWhenTheDialogIsGoneIsDropped) {
  player.hold();
  {
    LibrarySearch dialog(nullptr, "Enqueue", player);
    dialog.searchField()->setText("o");
    // Starts the search without showing the dialog. The closing brace then destroys the dialog
    // while the worker is still held at the gate.
    dialog.doSearch();
  }
  player.release();
  ASSERT_TRUE(TaskRunner::shared().waitIdle(5000));
  // Delivers whatever the finished search has queued for the GUI thread. A result still aimed at
  // the destroyed dialog would do its harm here, inside the test.
  QCoreApplication::processEvents();
  // The call is recorded only after the gate, so the search did run to its end and just its result
  // was dropped.
  EXPECT_EQ(player.calls(), std::vector<std::string>{"search:o"});
}

TEST(MusicPlayerTrackCellRenderer, TitleAndArtistAreEscapedInTheCellHtml) {
  // Titles and artists come from the library and are shown as HTML, so markup in them must appear
  // as text: "<Roll>" becomes "&lt;Roll&gt;" instead of vanishing as an unknown tag.
  EXPECT_EQ(MusicPlayerTrackCellRenderer::cellHtml("Rock & <Roll>", "\"AC/DC\""),
            "<html><body style=\"padding: 3px 3px 3px 3px; width: 400px; border-bottom: 1px black dotted;\">"
            "<b style=\"font-size: 14px;\">Rock &amp; &lt;Roll&gt;</b><br />"
            "<span style=\"font-size: 8px;\">&quot;AC/DC&quot;</span><br /></body></html>");
}

}  // namespace
}  // namespace brelvox
