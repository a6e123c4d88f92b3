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
// One child from start to end, in three steps as runProcess takes them: spawn starts
// it with its pipes, pump feeds its input and collects its output until the pipes close
// (or the child's end, its kill or a full output stops it), reap waits for its end under
// the same limits, kills what is left of its group and collects its status.
class ChildProcess {
 public:
  ChildProcess(const Context& ctx, const ProcessSpec& job) : ctx_(ctx), job_(job) {}

  Status spawn() {
    if (job_.argv.empty()) return fail("exec: no command");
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
    if (job_.onStderr)
      posix_spawn_file_actions_adddup2(&s.actions, err->write.get(), 2);
    else
      posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    for (const auto& a : job_.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp = environment();

    int rc = posix_spawnp(&pid_, argv[0], &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) {
      if (rc == ENOENT && job_.argv[0].find('/') == std::string::npos)
        return fail(format("exec: %s: executable file not found in $PATH", quote(job_.argv[0]).c_str()));
      return fail(format("fork/exec %s: %s", job_.argv[0].c_str(), errnoText(rc).c_str()));
    }
    // The child holds its own ends now.
    outRead_ = std::move(out->read);
    if (job_.onStderr) errRead_ = std::move(err->read);
    toChild_ = std::move(in->write);
    if (job_.input.empty())
      toChild_.reset();
    else
      fcntl(toChild_.get(), F_SETFL, O_NONBLOCK);
    result_.pid = pid_;
    return {};
  }

  void pump() {
    while (outRead_ || errRead_ || toChild_) {
      watch();
      // Helpers the child started may hold the pipes long after it ended (or after it
      // was killed, when it is stuck in the kernel): take what is there and stop.
      if (ended_ && Clock::now() - endedAt_ > kGrace) break;
      if (killed_ && Clock::now() - killedAt_ > kReapWait) break;
      pollfd fds[3];
      int n = 0;
      if (outRead_) fds[n++] = {outRead_.get(), POLLIN, 0};
      if (errRead_) fds[n++] = {errRead_.get(), POLLIN, 0};
      if (toChild_) fds[n++] = {toChild_.get(), POLLOUT, 0};
      // Short slices so that a cancellation, the deadline or the child's end is noticed
      // promptly.
      int r = ::poll(fds, static_cast<nfds_t>(n), ended_ ? 10 : 50);
      if (r < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i)
        if (fds[i].revents) onReady(fds[i].fd);
    }
  }

  ProcessOutcome reap() {
    // The child may close its output and keep running: wait under the same limit, and
    // after a kill only for a while.
    while (!ended_) {
      watch();
      if (ended_ || (killed_ && Clock::now() - killedAt_ > kReapWait)) break;
      ::usleep(5000);
    }
    // Whatever is left of its group goes with it. The child is not reaped yet, so the
    // group id still names its group and no other.
    ::kill(-pid_, SIGKILL);
    if (!ended_) {
      result_.unreaped = true;
      return std::move(result_);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return std::move(result_);
  }

 private:
  using Clock = Context::Clock;

  // The parent's environment with the job's variables in place of those of the same name.
  std::vector<char*> environment() const {
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& add : job_.env) {
        auto name = std::string_view(add).substr(0, add.find('=') + 1);
        if (entry.starts_with(name)) replaced = true;
      }
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& add : job_.env) envp.push_back(const_cast<char*>(add.c_str()));
    envp.push_back(nullptr);
    return envp;
  }

  void killGroup() {
    ::kill(-pid_, SIGKILL);
    if (!killed_) killedAt_ = Clock::now();
    killed_ = true;
    toChild_.reset();
  }

  void watch() {
    if (!result_.killed && !ended_ && ctx_.done()) {
      killGroup();
      result_.killed = true;
    }
    if (!ended_ && hasEnded(pid_)) {
      ended_ = true;
      endedAt_ = Clock::now();
    }
  }

  void onReady(int fd) {
    if (toChild_ && fd == toChild_.get()) {
      ssize_t w = writeToChild(fd, job_.input.data() + written_, job_.input.size() - written_);
      if (w > 0) written_ += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN) || written_ == job_.input.size()) toChild_.reset();
      return;
    }
    ssize_t got = ::read(fd, buf_, sizeof buf_);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    const bool isOut = outRead_ && fd == outRead_.get();
    if (got <= 0) {
      if (isOut)
        outRead_.reset();
      else
        errRead_.reset();
      return;
    }
    const auto chunk = static_cast<std::size_t>(got);
    if (!isOut) {
      job_.onStderr(std::string_view(buf_, chunk));
      return;
    }
    if (result_.out.size() + chunk > job_.maxOutput) {
      result_.out.append(buf_, job_.maxOutput - result_.out.size());
      result_.outputCut = true;
      outRead_.reset();
      killGroup();
      return;
    }
    result_.out.append(buf_, chunk);
  }

  const Context& ctx_;
  const ProcessSpec& job_;
  pid_t pid_ = -1;
  Fd outRead_, errRead_, toChild_;
  std::size_t written_ = 0;
  ProcessOutcome result_;
  bool killed_ = false;  // the group got SIGKILL, for whatever reason
  Clock::time_point killedAt_;
  bool ended_ = false;
  Clock::time_point endedAt_;
  char buf_[65536];
};

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& job) {
  ChildProcess child(ctx, job);
  if (auto started = child.spawn(); !started) return fail(started.error());
  child.pump();
  return child.reap();
}

}  // namespace pelmora
