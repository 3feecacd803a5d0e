#pragma once
// For a test program whose cases cannot share a process (a library whose process-wide state ends
// for good once per process): a whole run of it runs each case in a child process of its own, as
// CTest does.

#include <optional>

namespace brelvox::test {

// Runs each case the arguments select in a child of this program, reports each and the run, and
// returns the run's exit code; nullopt when this process runs its cases itself: one case named
// exactly (as CTest names it), a listing, or a child of such a run.
std::optional<int> runEachCaseInItsOwnProcess(int argc, char** argv);

}  // namespace brelvox::test
