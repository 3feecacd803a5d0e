#pragma once

#include <QString>

namespace brelvox::bench {

// What the remotes see of a real MPD whose every song carries a 13.5 MB cover, through the program: a
// page's Next until another page sees the new title (rounds times, 300 ms apart), resident memory and
// threads over coverChanges song changes, and the time from freezing mpd (SIGSTOP) during a cover
// transfer to an error in the state message (freezes times).
int runRemotesBench(const QString& executable, int rounds, int coverChanges, int freezes);

// Two instances in network namespaces of their own (bench/app/instance-freeze.sh): the player instance
// directs a real MPD and writes its pid to pidFile, until the file is removed; the other directs the
// player instance at host, times commands times a page's next to the new title, then times, freezes times,
// from SIGSTOP of it to an error in its state message.
int runPlayerInstance(const QString& executable, const QString& pidFile);
int runInstanceFreezes(const QString& executable, const std::string& host, const QString& pidFile, int freezes,
                       int commands);

}  // namespace brelvox::bench
