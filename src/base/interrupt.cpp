#include "base/interrupt.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace pelmora {

InterruptGuard::InterruptGuard(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (signals_ && wake_) {
    waiter_ = std::thread([this] {
      bool first = true;
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (fds[0].revents != 0 && ::read(signals_.get(), &info, sizeof info) == sizeof info && first) {
          first = false;
          ctx_.cancel();
        }
      }
    });
    return;
  }
  // Without signalfd or eventfd the waiter looks for the guard's end between short waits.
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
  if (wake_) {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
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
