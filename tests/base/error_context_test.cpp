#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"

using namespace pelmora;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsKindThroughManyLayers) {
  Error e = wrap("cpu.single.flate/v1", wrap("sample", canceledError()));
  EXPECT_EQ(e.text(), "cpu.single.flate/v1: sample: context canceled");
  EXPECT_TRUE(e.is(ErrorKind::Canceled));

  // A layer's own kind and the details it attaches survive wraps too.
  static constexpr ErrorKind kWait{"wait"};
  struct Wait {
    std::chrono::seconds after;
  };
  Error rl("rate limited", kWait);
  rl.attach(Wait{45s});
  Error w = wrap("submit", rl);
  EXPECT_TRUE(w.is(kWait));
  EXPECT_FALSE(w.is(ErrorKind::Plain));
  ASSERT_NE(w.detail<Wait>(), nullptr);
  EXPECT_EQ(w.detail<Wait>()->after, 45s);
  EXPECT_EQ(w.detail<std::string>(), nullptr);
  EXPECT_FALSE(wrap("x", Error("plain")).is(ErrorKind::Canceled));
}

TEST(Context, ChildSeesParentCancellationButNotTheReverse) {
  auto root = Context::background();
  auto child = root.withCancel();
  auto grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(ErrorKind::Canceled));

  auto other = root.withCancel();
  root.cancel();
  EXPECT_TRUE(other.canceled());
}

TEST(Context, DeadlineEndsContextWithDeadlineError) {
  auto ctx = Context::background().withTimeout(10ms);
  EXPECT_FALSE(ctx.waitFor(10s));  // wakes at the deadline, not after ten seconds
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(ctx.canceled());
}

TEST(Context, WaitWakesEarlyOnCancelFromAnotherThread) {
  auto root = Context::background();
  auto child = root.withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  EXPECT_FALSE(child.waitFor(1h));
  t.join();
  EXPECT_TRUE(Context::background().waitFor(1ms));
}

TEST(InterruptGuard, FirstInterruptCancelsLaterOnesAreAbsorbed) {
  auto ctx = Context::background();
  {
    InterruptGuard guard(ctx);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    for (int i = 0; i < 200 && !ctx.canceled(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ctx.canceled());
    // Further interrupts must not end the process.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    std::this_thread::sleep_for(300ms);
  }
  SUCCEED();
}

namespace {

std::set<std::string> threadIds() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}

// How often a thread of this process gave up its processor of its own accord.
long voluntarySwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

}  // namespace

// The waiter sleeps until an interrupt comes or the guard ends: it never wakes on a
// timer of its own, and the guard's end wakes it (otherwise the join would never return).
TEST(InterruptGuard, WaiterSleepsUntilInterruptOrEnd) {
  auto ctx = Context::background();
  const auto before = threadIds();
  {
    InterruptGuard guard(ctx);
    std::string waiter;
    for (const auto& t : threadIds())
      if (!before.contains(t)) waiter = t;
    ASSERT_FALSE(waiter.empty());
    std::this_thread::sleep_for(50ms);  // let it reach its wait
    const long first = voluntarySwitches(waiter);
    ASSERT_GE(first, 0);
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(voluntarySwitches(waiter), first);
  }
  EXPECT_FALSE(ctx.canceled());
  EXPECT_EQ(threadIds(), before);
}
