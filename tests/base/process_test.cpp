#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace pelmora;
using namespace std::chrono_literals;

namespace {
// Whether a process still runs (a zombie waiting for its reaper does not).
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}
// The orphan is reaped by init, not by us: allow it a moment to go.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200 && running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !running(pid);
}
pid_t firstNumber(const std::string& out) {
  std::istringstream in(out);
  pid_t pid = 0;
  in >> pid;
  return pid;
}
}  // namespace

TEST(Process, FeedsInputCollectsOutputAndStderr) {
  std::string err;
  ProcessSpec job{{"/bin/sh", "-c", "cat; echo problem >&2; exit 3"}, "hello\n", [&](std::string_view s) { err += s; }};
  auto r = runProcess(Context::background(), job);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(err, "problem\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->describe(), "exit status 3");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  std::string big(4 << 20, 'x');
  auto r = runProcess(Context::background(), {{"cat"}, big, nullptr});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_TRUE(r->ok());
}

TEST(Process, DeadlineKillsAHangingChildAndReapsIt) {
  auto ctx = Context::background().withTimeout(100ms);
  auto r = runProcess(ctx, {{"/bin/sh", "-c", "exec sleep 30"}, "", nullptr});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->describe(), "signal: killed");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
}

TEST(Process, ChildClosingItsOutputStillEndsAtTheLimit) {
  auto ctx = Context::background().withTimeout(100ms);
  auto r = runProcess(ctx, {{"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, "", nullptr});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
}

TEST(Process, ChildStartsWithInterruptUnblocked) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto r = runProcess(Context::background(), {{"/bin/sh", "-c", "grep SigBlk /proc/self/status"}, "", nullptr});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "SigBlk:\t0000000000000000\n");
}

TEST(Process, MissingCommandIsAnOrdinaryError) {
  auto r = runProcess(Context::background(), {{"pelmora-no-such-command"}, "", nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: \"pelmora-no-such-command\": executable file not found in $PATH");
}

// A command that forks a helper and waits for it (a shell script running sleep): at the
// deadline, and on cancellation, the whole process group goes, the helper included.
TEST(Process, DeadlineAndCancellationKillTheWholeGroup) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    Context ctx = cancel ? Context::background().withCancel() : Context::background().withTimeout(300ms);
    std::thread canceller;
    if (cancel)
      canceller = std::thread([ctx] {
        ctx.waitFor(300ms);
        ctx.cancel();
      });
    auto r = runProcess(ctx, {{"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, "", nullptr});
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->killed);
    EXPECT_EQ(r->describe(), "signal: killed");
    pid_t helper = firstNumber(r->out);
    ASSERT_GT(helper, 0) << r->out;
    EXPECT_TRUE(endsSoon(helper)) << "the helper " << helper << " outlived its command";
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

// A command that exits while a helper it started still holds its output: what the
// command wrote is taken, the call returns without waiting for the deadline, and the
// helper is ended with its group.
TEST(Process, ExitedChildIsNotWaitedForThroughItsHelpersPipes) {
  auto ctx = Context::background().withTimeout(20s);
  auto r = runProcess(ctx, {{"/bin/sh", "-c", "sleep 30 & echo $!; echo done; exit 4"}, "", nullptr});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->killed) << "waited until the deadline";
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(r->exitCode, 4);
  pid_t helper = firstNumber(r->out);
  EXPECT_EQ(r->out, std::to_string(helper) + "\ndone\n");
  EXPECT_TRUE(endsSoon(helper)) << "the helper " << helper << " outlived its command";
}
