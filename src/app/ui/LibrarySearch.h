#pragma once

#include <cstddef>
#include <vector>

#include <QDialog>

#include "api/MusicPlayerRemote.h"

class QLineEdit;
class QListView;
class QPushButton;

namespace brelvox {

class TrackListModel;

// The modal library search: type a title or artist, search the player's library on a worker thread,
// pick results and close with the action button.
class LibrarySearch : public QDialog {
  Q_OBJECT

 public:
  // Opens the dialog over parent and returns once it is closed: the tracks selected in the result list,
  // in list order, when it was closed with the action button; nothing after "Cancel", Escape or the
  // window's close box. player must outlive a search still running when the dialog closes (the
  // application object does).
  static std::vector<TrackPtr> showDialog(QWidget* parent, const QString& actionLabel, MusicPlayerRemote& player);

  // Tells the user, in a message over parent that stays open on its own, that count tracks chosen
  // were not enqueued because the player is busy; returns at once.
  static void showNotEnqueued(QWidget* parent, size_t count);

  // Builds the dialog without showing it.
  LibrarySearch(QWidget* parent, const QString& actionLabel, MusicPlayerRemote& player);
  ~LibrarySearch() override;

  // Starts one search with the field's text; field and button stay disabled until it ends.
  void doSearch();
  std::vector<TrackPtr> selectedTracks() const;

  QLineEdit* searchField() const { return searchField_; }
  QPushButton* searchButton() const { return searchButton_; }
  QListView* resultList() const { return resultList_; }
  QPushButton* actionButton() const { return actionButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

  // Escape and the close box end here: nothing stays selected, so nothing is enqueued.
  void reject() override;

 private:
  void showResults(const TrackList& tracks);

  MusicPlayerRemote& player_;
  QLineEdit* searchField_;
  QPushButton* searchButton_;
  TrackListModel* listModel_;
  QListView* resultList_;
  QPushButton* actionButton_;
  QPushButton* cancelButton_;
};

}  // namespace brelvox
