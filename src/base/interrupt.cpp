#include "base/interrupt.hpp"

#include <pthread.h>

#include <ctime>

namespace pelmora {

InterruptGuard::InterruptGuard(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  waiter_ = std::thread([this, set] {
    bool first = true;
    while (!stop_.load()) {
      timespec slice{0, 100'000'000};
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig == SIGINT && first) {
        first = false;
        ctx_.cancel();
      }
    }
  });
}

InterruptGuard::~InterruptGuard() {
  stop_.store(true);
  waiter_.join();
  // An interrupt that arrives after the waiter stopped stays pending; leave SIGINT
  // blocked in that case rather than let it kill the process on unblocking.
  sigset_t pending;
  sigpending(&pending);
  if (!sigismember(&pending, SIGINT)) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

sigset_t childSignalMask() {
  sigset_t none;
  sigemptyset(&none);
  return none;
}

}  // namespace pelmora
