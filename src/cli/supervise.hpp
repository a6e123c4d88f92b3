// The program as the user's shell sees it: a small first process that runs the real
// run in a child and answers Ctrl+C within a second, even when the child is held in the
// kernel by a slow drive (a flush of the test file on a throttled disk can take half a
// minute, and no signal ends a process before such a wait is over).
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

namespace pelmora::cli {

// How long a run has after Ctrl+C to end by itself before it is killed.
inline constexpr std::chrono::milliseconds kCancelGrace{700};

// Runs body in a child process and returns the status to exit with: the child's own,
// or 130 when it was still running kCancelGrace after the first Ctrl+C; then it is
// killed and "\nCancelled.\n" is written to reportFd unless the child had written it
// already (see announceCancelled). Termination signals sent to this process are passed
// on to the child; a child ended by a signal ends this process by the same signal.
// When no child can be started, body runs here.
int supervise(int reportFd, const std::function<int()>& body);

// Writes "\nCancelled.\n" to report and, under supervise, tells the first process that
// it has been written.
void announceCancelled(std::ostream& report);

}  // namespace pelmora::cli
