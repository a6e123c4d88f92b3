// Ctrl+C handling for the run: the first interrupt cancels the given context, later ones
// are absorbed, and none of them kills the process while the guard lives.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"
#include "base/fd.hpp"

namespace pelmora {

class InterruptGuard {
 public:
  // Blocks SIGINT in the calling thread (and so in every thread it starts later) and
  // takes it on a thread of its own, which sleeps until an interrupt comes or the guard
  // ends. Create it before starting threads.
  explicit InterruptGuard(Context ctx);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  Context ctx_;
  sigset_t old_;
  Fd signals_;  // signalfd for SIGINT
  Fd wake_;     // eventfd written when the guard ends
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// The signal mask a child process must start with: nothing blocked, so that Ctrl+C and
// our own kill reach it even though the parent keeps SIGINT blocked.
sigset_t childSignalMask();

}  // namespace pelmora
