#include "cli/supervise.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fd.hpp"
#include "base/files.hpp"

namespace pelmora::cli {

namespace {

// The child's end of the pipe on which it says that it wrote the cancellation line.
int cancelledFd = -1;

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ends this process the way the child ended: by the same signal, or failing that with
// the status a shell reports for it.
int endLike(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int sig = WTERMSIG(status);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  return 128 + sig;
}

}  // namespace

void announceCancelled(std::ostream& report) {
  report << "\nCancelled.\n";
  report.flush();
  if (cancelledFd >= 0) (void)writeAll(cancelledFd, "c", "the cancellation notice");
}

int supervise(int reportFd, const std::function<int()>& body) {
  sigset_t watched, old;
  sigemptyset(&watched);
  for (int s : kForwarded) sigaddset(&watched, s);
  sigaddset(&watched, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &watched, &old);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return body();
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return body();
  }
  if (child == 0) {
    ::close(fds[0]);
    cancelledFd = fds[1];
    // The run must not outlive the process the user started.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(130);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return body();
  }
  ::close(fds[1]);
  const Fd notice(fds[0]);
  ::fcntl(notice.get(), F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  bool interrupted = false;
  Clock::time_point deadline;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return endLike(status);
    if (got < 0 && errno != EINTR) return 1;

    if (interrupted && Clock::now() >= deadline) {
      // Held in the kernel, or simply slow to stop: it is killed and not waited for, as
      // it may only end once the drive has finished. Its test file has no name, so
      // nothing of it stays behind.
      ::kill(child, SIGKILL);
      char c;
      if (::read(notice.get(), &c, 1) != 1) (void)writeAll(reportFd, "\nCancelled.\n", "the report");
      return 130;
    }

    timespec slice{0, 50'000'000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&watched, &info, &slice);
    if (sig <= 0 || sig == SIGCHLD) continue;
    // A terminal's Ctrl+C reaches the whole foreground group, the child included; a
    // signal sent to this process alone is passed on.
    if (info.si_code != SI_KERNEL) ::kill(child, sig);
    if (sig == SIGINT && !interrupted) {
      interrupted = true;
      deadline = Clock::now() + kCancelGrace;
    }
  }
}

}  // namespace pelmora::cli
