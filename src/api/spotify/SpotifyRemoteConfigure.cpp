/*
 * Asks the user to confirm before authorization starts: only Ok runs doAuth, while Cancel or
 * closing the box does nothing.
 */
#include <QMessageBox>

#include "api/spotify/SpotifyRemote.h"

namespace brelvox {

void SpotifyRemote::configure(QWidget* parent) {
  QMessageBox question(QMessageBox::Question, QStringLiteral("Configure Spotify"),
                       QStringLiteral("Launch Spotify Authorization?"), QMessageBox::Ok | QMessageBox::Cancel, parent);
  if (question.exec() == QMessageBox::Ok) doAuth();
}

}  // namespace brelvox
