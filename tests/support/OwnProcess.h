#pragma once
// For a case that needs process-wide state fresh (a library that starts once per process) when an
// earlier case of the same run has started it: the case runs again in a child process of its own.

namespace brelvox::test {

// Runs the current case again in a child of this test program, with every other case filtered out
// and its output shown, and fails the current case when the child's run fails.
void rerunCurrentCaseAlone();

}  // namespace brelvox::test
