#include "app/ui/LibrarySearch.h"

#include <algorithm>

#include <QAbstractListModel>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/ui/MusicPlayerTrackCellRenderer.h"
#include "platform/Log.h"
#include "platform/threads/QueuedCall.h"
#include "platform/threads/TaskRunner.h"

namespace brelvox {

// The results shown in the list, in the player's order.
class TrackListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // A list has no nested rows, so a valid parent has no children.
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(tracks_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& track = tracks_[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
      case MusicPlayerTrackCellRenderer::TitleRole: return QString::fromStdString(track->getTitle());
      case MusicPlayerTrackCellRenderer::ArtistRole: return QString::fromStdString(track->getArtist());
      default: return {};
    }
  }

  // The view must be told the inserted range before and after the change: with 3 rows present and
  // 2 new ones it is 3 to 4. An empty batch has no such range and returns early.
  void append(const std::vector<TrackPtr>& tracks) {
    if (tracks.empty()) return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(tracks.size()) - 1);
    tracks_.insert(tracks_.end(), tracks.begin(), tracks.end());
    endInsertRows();
  }

  void clear() {
    beginResetModel();
    tracks_.clear();
    endResetModel();
  }

  // Does no range check; the row must come from this model's current contents.
  const TrackPtr& at(int row) const { return tracks_[static_cast<size_t>(row)]; }

 private:
  std::vector<TrackPtr> tracks_;
};

// Blocks in exec until the dialog closes. The selection is copied out while the dialog and its
// model still exist.
std::vector<TrackPtr> LibrarySearch::showDialog(QWidget* parent, const QString& actionLabel,
                                                MusicPlayerRemote& player) {
  LibrarySearch dialog(parent, actionLabel, player);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedTracks();
}

void LibrarySearch::showNotEnqueued(QWidget* parent, size_t count) {
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Library Search"),
                              QStringLiteral("The player is busy: %1 selected tracks were not enqueued. Try again "
                                             "once it has caught up.")
                                  .arg(count),
                              QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

LibrarySearch::LibrarySearch(QWidget* parent, const QString& actionLabel, MusicPlayerRemote& player)
    : QDialog(parent),
      player_(player),
      searchField_(new QLineEdit(this)),
      searchButton_(new QPushButton(QStringLiteral("Search"), this)),
      listModel_(new TrackListModel(this)),
      resultList_(new QListView(this)),
      actionButton_(new QPushButton(actionLabel, this)),
      cancelButton_(new QPushButton(QStringLiteral("Cancel"), this)) {
  setWindowTitle(QStringLiteral("Library Search"));
  setModal(true);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral(" Song title/artist "), this));
  top->addWidget(searchField_, 1);
  top->addWidget(searchButton_);

  resultList_->setModel(listModel_);
  // The list is given as parent because setItemDelegate does not take ownership.
  resultList_->setItemDelegate(new MusicPlayerTrackCellRenderer(resultList_));
  resultList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  resultList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  resultList_->setResizeMode(QListView::Adjust);

  auto* bottom = new QGridLayout;
  bottom->addWidget(actionButton_, 0, 0);
  bottom->addWidget(cancelButton_, 0, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(top);
  layout->addWidget(resultList_, 1);
  layout->addLayout(bottom);

  // Enter in the field searches; no button may take it as the dialog's default.
  for (QPushButton* button : {searchButton_, actionButton_, cancelButton_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  connect(searchField_, &QLineEdit::returnPressed, this, &LibrarySearch::doSearch);
  connect(searchButton_, &QPushButton::clicked, this, &LibrarySearch::doSearch);
  connect(actionButton_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    listModel_->clear();
    reject();
  });

  // The 200 and 225 below are half of this fixed size. On a 1920x1080 screen at the origin the
  // dialog lands at (760, 315).
  setFixedSize(400, 450);
  QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->geometry();
    move(area.x() + area.width() / 2 - 200, area.y() + area.height() / 2 - 225);
  }
}

LibrarySearch::~LibrarySearch() = default;

// Escape also ends here, so the selection is dropped however the dialog is cancelled.
void LibrarySearch::reject() {
  resultList_->clearSelection();
  QDialog::reject();
}

// The text is read here and copied into the task, since widgets belong to the GUI thread.
void LibrarySearch::doSearch() {
  searchButton_->setEnabled(false);
  searchField_->setEnabled(false);
  listModel_->clear();
  const std::string text = searchField_->text().toStdString();
  // The worker never touches a widget: the results travel back to the GUI thread, where the dialog is
  // looked up again, as it may have been closed and destroyed meanwhile.
  QPointer<LibrarySearch> self(this);
  // Not owned by the task, so the player must outlive a search that is still running, even if the
  // dialog has gone.
  MusicPlayerRemote* player = &player_;
  TaskRunner::shared().run("LibrarySearch", [self, player, text] {
    TrackList found;
    try {
      found = player->searchLibrary(text);
    } catch (const std::exception& e) {
      // After a failure found stays null and is still posted; otherwise the search field and
      // button would remain disabled.
      log::failure("LibrarySearch", e);
    }
    // Posted to the application object, which does not depend on the dialog's lifetime. The
    // pointer is tested in the queued call, on the thread where the dialog is destroyed, so it
    // cannot vanish between test and use.
    postQueued(qApp, [self, found = std::move(found)] {
      if (self) self->showResults(found);
    });
  });
}

// Null and empty results add no rows but still give the controls back, with the focus in the field
// for the next try.
void LibrarySearch::showResults(const TrackList& tracks) {
  if (tracks && !tracks->empty()) listModel_->append(*tracks);
  resultList_->viewport()->update();
  searchField_->setEnabled(true);
  searchButton_->setEnabled(true);
  searchField_->setFocus();
}

std::vector<TrackPtr> LibrarySearch::selectedTracks() const {
  QModelIndexList rows = resultList_->selectionModel()->selectedRows();
  // The selection model does not promise list order. Picking row 5 and then row 2 still returns
  // row 2 first.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<TrackPtr> tracks;
  for (const QModelIndex& row : rows) tracks.push_back(listModel_->at(row.row()));
  return tracks;
}

}  // namespace brelvox
