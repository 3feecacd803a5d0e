#pragma once

#include <QString>

namespace brelvox::bench {

// What the remotes see of a real MPD through the program: a page's Next until another page sees the
// new title (rounds times), resident memory over coverChanges song changes with covers, and the time
// from freezing mpd (SIGSTOP) to an error in the state message (freezes times).
int runRemotesBench(const QString& executable, int rounds, int coverChanges, int freezes);

}  // namespace brelvox::bench
