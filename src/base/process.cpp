#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"

extern char** environ;

namespace pelmora {

std::string ProcessOutcome::describe() const {
  if (unreaped) return format("process %d did not end after it was killed", pid);
  if (signal != 0) {
    const char* name = signal == SIGKILL ? "killed" : strsignal(signal);
    return std::string("signal: ") + name;
  }
  if (exitCode != 0) return format("exit status %d", exitCode);
  return "";
}

namespace {
// After the child has ended: how long helpers it left holding the pipes may keep them
// before we stop reading.
constexpr auto kGrace = std::chrono::milliseconds(100);
// After a kill: how long to wait for the child to end before leaving it behind.
constexpr auto kReapWait = std::chrono::seconds(2);

// Whether the child has ended, without reaping it: while it is unreaped its id cannot
// be reused, so its process group can still be killed safely.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

struct Pipe {
  Fd read, write;
};
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A write to the child's standard input that cannot kill us: a child that exits or
// closes its input early makes the write fail with EPIPE, and the SIGPIPE the kernel
// raises for this thread is blocked and taken back before the mask is restored.
ssize_t writeToChild(int fd, const char* data, std::size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// Closes a spawn attribute and file actions object on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};
}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& job) {
  if (job.argv.empty()) return fail("exec: no command");
  auto in = makePipe();
  auto out = makePipe();
  auto err = makePipe();
  if (!in) return fail(in.error());
  if (!out) return fail(out.error());
  if (!err) return fail(err.error());

  SpawnSetup s;
  sigset_t mask = childSignalMask();
  posix_spawnattr_setsigmask(&s.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // A group of its own (its id is the child's), so that a kill reaches whatever the
  // child starts as well.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_adddup2(&s.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&s.actions, out->write.get(), 1);
  if (job.onStderr)
    posix_spawn_file_actions_adddup2(&s.actions, err->write.get(), 2);
  else
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : job.env) {
      auto name = std::string_view(add).substr(0, add.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& add : job.env) envp.push_back(const_cast<char*>(add.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    if (rc == ENOENT && job.argv[0].find('/') == std::string::npos)
      return fail(format("exec: %s: executable file not found in $PATH", quote(job.argv[0]).c_str()));
    return fail(format("fork/exec %s: %s", job.argv[0].c_str(), errnoText(rc).c_str()));
  }
  // The child holds its own ends now.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!job.onStderr) err->read.reset();

  Fd toChild = std::move(in->write);
  if (job.input.empty())
    toChild.reset();
  else
    fcntl(toChild.get(), F_SETFL, O_NONBLOCK);
  std::size_t written = 0;

  ProcessOutcome result;
  result.pid = pid;
  char buf[65536];
  using Clock = Context::Clock;
  bool killed = false;  // the group got SIGKILL, for whatever reason
  Clock::time_point killedAt;
  bool ended = false;
  Clock::time_point endedAt;
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    if (!killed) killedAt = Clock::now();
    killed = true;
    toChild.reset();
  };
  auto watch = [&] {
    if (!result.killed && !ended && ctx.done()) {
      killGroup();
      result.killed = true;
    }
    if (!ended && hasEnded(pid)) {
      ended = true;
      endedAt = Clock::now();
    }
  };
  while (out->read || err->read || toChild) {
    watch();
    // Helpers the child started may hold the pipes long after it ended (or after it
    // was killed, when it is stuck in the kernel): take what is there and stop.
    if (ended && Clock::now() - endedAt > kGrace) break;
    if (killed && Clock::now() - killedAt > kReapWait) break;
    pollfd fds[3];
    int n = 0;
    if (out->read) fds[n++] = {out->read.get(), POLLIN, 0};
    if (err->read) fds[n++] = {err->read.get(), POLLIN, 0};
    if (toChild) fds[n++] = {toChild.get(), POLLOUT, 0};
    // Short slices so that a cancellation, the deadline or the child's end is noticed
    // promptly.
    int r = ::poll(fds, static_cast<nfds_t>(n), ended ? 10 : 50);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (toChild && fd == toChild.get()) {
        ssize_t w = writeToChild(fd, job.input.data() + written, job.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN) || written == job.input.size()) toChild.reset();
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool isOut = out->read && fd == out->read.get();
      if (got <= 0) {
        if (isOut)
          out->read.reset();
        else
          err->read.reset();
        continue;
      }
      const auto chunk = static_cast<std::size_t>(got);
      if (!isOut) {
        job.onStderr(std::string_view(buf, chunk));
        continue;
      }
      if (result.out.size() + chunk > job.maxOutput) {
        result.out.append(buf, job.maxOutput - result.out.size());
        result.outputCut = true;
        out->read.reset();
        killGroup();
        continue;
      }
      result.out.append(buf, chunk);
    }
  }

  // The child may close its output and keep running: wait under the same limit, and
  // after a kill only for a while.
  while (!ended) {
    watch();
    if (ended || (killed && Clock::now() - killedAt > kReapWait)) break;
    ::usleep(5000);
  }
  // Whatever is left of its group goes with it. The child is not reaped yet, so the
  // group id still names its group and no other.
  ::kill(-pid, SIGKILL);
  if (!ended) {
    result.unreaped = true;
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace pelmora
