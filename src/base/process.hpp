// Child processes with an argument vector (never a shell), piped standard streams, a
// time limit from the context and a forced kill of the child's whole process group
// when it ends.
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
  // Added to the parent's environment (replacing a variable of the same name), each as
  // "NAME=value".
  std::vector<std::string> env;
  // At most this much standard output is kept; a child that writes more is killed.
  std::size_t maxOutput = std::size_t{16} << 20;
};

struct ProcessOutcome {
  std::string out;         // everything the child wrote to standard output
  int exitCode = -1;       // when it exited normally
  int signal = 0;          // when a signal ended it
  bool killed = false;     // we killed it because the context ended
  bool outputCut = false;  // it wrote more than maxOutput: out holds the first part and it was killed
  bool unreaped = false;   // killed, but it had not ended when we stopped waiting for it
  int pid = 0;

  bool ok() const { return !unreaped && !outputCut && signal == 0 && exitCode == 0; }
  // "exit status 2", "signal: killed", "process 123 did not end after it was killed",
  // or "" for success.
  std::string describe() const;
};

// Starts the child in a process group of its own, with an empty signal mask and default
// signal actions, feeds it, collects its output and waits for it. When ctx ends first
// the group is killed with SIGKILL. Once the child has ended, what is already in its
// pipes is taken after a short grace and the rest of its group (helpers it started that
// still hold the pipes) is killed too, so nothing it started outlives the call. The
// child is reaped before returning, unless it has not ended 2 seconds after the kill
// (stuck in the kernel): then unreaped is set and it is left behind. Fails only when
// the child could not be started (for example "exec: \"zfs\": executable file not found
// in $PATH").
Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& job);

}  // namespace pelmora
