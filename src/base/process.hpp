// Child processes with an argument vector (never a shell), piped standard streams, a
// time limit from the context and a forced kill when it ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace pelmora {

struct ProcessSpec {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // Standard error: discarded unless a callback takes each chunk as it arrives.
  std::function<void(std::string_view)> onStderr;
};

struct ProcessOutcome {
  std::string out;       // everything the child wrote to standard output
  int exitCode = -1;     // when it exited normally
  int signal = 0;        // when a signal ended it
  bool killed = false;   // we killed it because the context ended

  bool ok() const { return signal == 0 && exitCode == 0; }
  // "exit status 2", "signal: killed", or "" for success.
  std::string describe() const;
};

// Starts the child with an empty signal mask and default signal actions, feeds it,
// collects its output and waits for it. When ctx ends first the child is killed with
// SIGKILL; in every case it is reaped before returning. Fails only when the child could
// not be started (for example "exec: \"zfs\": executable file not found in $PATH").
Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& job);

}  // namespace pelmora
