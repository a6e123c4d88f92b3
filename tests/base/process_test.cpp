#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

using namespace pelmora;
using namespace std::chrono_literals;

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
