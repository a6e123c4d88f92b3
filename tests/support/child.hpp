// Child processes for the tests: a program started without a shell (standard input from
// /dev/null, output and errors into files), and a shell command's output.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pelmora::testing {

// The exit code of a raw wait status, -1 when the process ended by a signal.
inline int exitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// How a Child starts, beyond its command line.
struct ChildSetup {
  std::string cwd;                      // the folder it runs in; this one when empty
  std::vector<std::string> env;         // NAME=value entries over this process's environment
  const cpu_set_t* affinity = nullptr;  // the processors it may run on; this thread's when none
};

// A started program; killed and reaped when the object goes away.
class Child {
 public:
  using Setup = ChildSetup;

  Child(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
        const Setup& setup = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& mine : setup.env)
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1))
          replaced = true;
      if (!replaced) env.push_back(*e);
    }
    for (const auto& mine : setup.env) env.push_back(const_cast<char*>(mine.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, setup.cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child inherits this thread's processor mask.
    cpu_set_t saved;
    if (setup.affinity) {
      sched_getaffinity(0, sizeof saved, &saved);
      sched_setaffinity(0, sizeof *setup.affinity, setup.affinity);
    }
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    if (setup.affinity) sched_setaffinity(0, sizeof saved, &saved);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 || status_ != -1; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Whether it still runs; reaps it when it has ended.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the end (sending sig first when not zero); the raw wait status, -1 when it
  // never started.
  int wait(int sig = 0) {
    if (pid_ <= 0) return status_;
    if (sig) ::kill(pid_, sig);
    if (::waitpid(pid_, &status_, 0) != pid_) status_ = -1;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A shell command run to its end: its exit code (-1 after a signal) and standard output.
struct ShellRun {
  int status = -1;
  std::string out;
};
inline ShellRun runShell(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = exitCode(::pclose(p));
  return r;
}

}  // namespace pelmora::testing
