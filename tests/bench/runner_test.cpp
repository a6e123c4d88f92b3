/*
 * Checks how repeated measurements become one reported figure, from the sampling loop up to a
 * whole run. The sampling tests count calls inside small lambdas, and one drives a hand-moved
 * clock so that the expected number of samples is exact. Rounding and rate arithmetic are compared
 * with tables, and the same rounding then shows up in the results built from samples. The run
 * tests cancel through the progress callback or beforehand, so they also fix the order in which a
 * test is announced, measured and reported. The affinity tests share the calling thread's
 * processor mask, so whichever changes it must put it back.
 */
#include "bench/runner.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::bench {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a fake sample says so.
struct FakeClock {
  // Starts far from zero, so a loop that took the clock reading itself for elapsed time would find
  // each budget here spent at once.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(1000h);
  auto now() const { return t; }
};

// The budget is gone after the first sample, yet two more are taken to reach the minimum of 3. The
// call count must match the sample count, so no extra warm-up call goes unrecorded.
TEST(Sample, SlowSampleStillGivesTheMinimum) {
  int calls = 0;
  auto out = sample(Context::background(), 1ms, 3, [&] {
    ++calls;
    std::this_thread::sleep_for(2ms);  // each sample alone outlasts the budget
    return 1.0;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 3u);
  EXPECT_EQ(calls, 3);
}

// An hour is never used up by samples this quick, so the cap of 30 ends the loop. Each sample
// returns its own call number, which lets the values reveal a lost or reordered one.
TEST(Sample, FastSampleStopsAtThirty) {
  int calls = 0;
  auto out = sample(Context::background(), 1h, 3, [&] { return static_cast<double>(++calls); });
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ((*out)[static_cast<std::size_t>(i)], i + 1) << "order kept";
}

// The budget runs from the first sample, whatever the clock read before: with samples
// of 3 units and a budget of 10 the fourth sample ends at 12 and is the last.
TEST(Sample, BudgetCountsFromTheStartOfSampling) {
  struct Case {
    std::chrono::nanoseconds budget, step;
    int minimum;
    // The smallest count that is at least the minimum and whose total time reaches the budget, but
    // at most 30. With budget 9 and step 3 that is 3, since 3 * 3 = 9; a minimum of 5 raises it to
    // 5.
    std::size_t want;
  };
  const Case cases[] = {
      {10ns, 3ns, 3, 4},     // 0..3..6..9 still below 10, stops at 12
      {9ns, 3ns, 3, 3},      // 9 is not below 9
      {9ns, 3ns, 5, 5},      // the minimum beats the budget
      {0ns, 1ns, 1, 1},      // a spent budget still takes the minimum
      {1000ns, 1ns, 3, 30},  // the cap beats the budget
      {10ns, 0ns, 3, 30},    // time that never moves: only the cap ends it
  };
  for (const Case& c : cases) {
    FakeClock clock;
    auto out = sampleWithClock(
        Context::background(), c.budget, c.minimum,
        [&] {
          // Time advances inside the sample only, so reading the clock more or less often in the
          // loop cannot change the count.
          clock.t += c.step;
          return 1.0;
        },
        [&] { return clock.now(); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.want) << "budget " << c.budget.count() << " step " << c.step.count();
  }
}

TEST(Sample, CancellationBeforeASampleReturnsNoSamples) {
  // 0 cancels before sampling begins, and 5 cancels after the minimum of 3 has been met: even then
  // the samples already taken are dropped and an error comes back.
  for (int cancelAt : {0, 1, 2, 5}) {
    Context ctx = Context::background().withCancel();
    if (cancelAt == 0) ctx.cancel();
    int calls = 0;
    auto out = sample(ctx, 1h, 3, [&] {
      // The counter is 1 or more here, so the case 0 can't be triggered from inside a sample and
      // is handled before the call.
      if (++calls == cancelAt) ctx.cancel();
      return 1.0;
    });
    ASSERT_FALSE(out.has_value()) << "cancel at " << cancelAt;
    EXPECT_TRUE(out.error().is(ErrorKind::Canceled));
    // The sample that was running when the cancel came finishes; no further one starts.
    EXPECT_EQ(calls, cancelAt);
  }
}

TEST(Sample, SampleErrorEndsSampling) {
  int calls = 0;
  // The return type is spelled out because the two return statements have different types, which a
  // lambda can't deduce.
  auto out = sample(Context::background(), 1h, 3, [&]() -> pelmora::Result<double> {
    if (++calls == 2) return fail("worker failed");
    return 1.0;
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "worker failed");
  EXPECT_EQ(calls, 2);
}

// Large numbers lose digits before the decimal point too: 12345.6 becomes 12350. 999.96 carries
// over into a further digit and becomes 1000, and zero, which has no leading digit to count from,
// stays zero.
TEST(Round, FourSignificantDigits) {
  struct Case {
    double in, want;
  };
  const Case cases[] = {
      {1234.5678, 1235},        {1000.04, 1000},        {999.96, 1000}, {12345.6, 12350},    {98766, 98770},
      {0.000123456, 0.0001235}, {1.2344, 1.234},        {0, 0},         {-1234.5678, -1235}, {3, 3},
      {2.5e-7, 2.5e-7},         {123456789, 123500000},
  };
  // Compared exactly, so the rounded value must be the very double the decimal literal gives,
  // without a leftover scaling error in the last bit.
  for (const Case& c : cases) EXPECT_EQ(round(c.in), c.want) << c.in;
}

TEST(MibPerSec, BytesOverSeconds) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds t;
    double want;
  };
  // 268435456 bytes are 256 MiB, which in half a second makes 512. A zero or negative time counts
  // as one nanosecond, so 1 MiB gives 1e9 instead of infinity or a negative rate.
  const Case cases[] = {
      {1048576, 1s, 1},       {268435456, 500ms, 512},
      {1048576, 2500ms, 0.4}, {3 * 1048576, 1500000000ns, 2},
      {1048576, 0ns, 1e9},  // never below one nanosecond
      {1048576, -5ns, 1e9},   {0, 1s, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(mibPerSec(c.bytes, c.t), c.want) << c.bytes << " " << c.t.count();
}

TEST(SampleSet, ResultFromRoundedSamples) {
  result::TestInfo row;
  row.ID = "cpu.single.flate/v1";
  row.Unit = "MiB/s";
  struct Case {
    std::vector<double> in, rounded;
    double value;
    std::chrono::nanoseconds elapsed;
    std::int64_t ms;
  };
  // An even number of samples takes the mean of the middle two: 1.236 and 1.24 give 1.238.
  // Durations are cut to whole milliseconds but never reported below 1, so 1999999 ns and 0 ns
  // both give 1.
  const Case cases[] = {
      {{1234.5678, 1000.04, 999.96}, {1235, 1000, 1000}, 1000, 2500ms, 2500},
      {{1.234, 1.236, 1.24, 1.25}, {1.234, 1.236, 1.24, 1.25}, 1.238, 999999ns, 1},
      {{5.55555, 1.11111, 3.33333}, {5.556, 1.111, 3.333}, 3.333, 0ns, 1},
      {{7}, {7}, 7, 1999999ns, 1},
  };
  for (const Case& c : cases) {
    SampleSet s{c.in, 4, c.elapsed};
    result::Result r = s.result(row);
    EXPECT_EQ(r.Test, "cpu.single.flate/v1");
    EXPECT_EQ(r.Unit, "MiB/s");
    EXPECT_EQ(r.Threads, 4);
    EXPECT_FALSE(r.Device.has_value());
    EXPECT_EQ(r.Proof, "");
    ASSERT_TRUE(r.Samples.has_value());
    EXPECT_EQ(*r.Samples, c.rounded) << "order of taking kept";
    EXPECT_DOUBLE_EQ(r.Value, c.value);
    EXPECT_EQ(r.DurationMS, c.ms);
  }
}

TEST(Options, ProgressAnnouncesTheCatalogueRow) {
  std::vector<std::string> labels;
  Options o;
  o.Progress = [&](const result::TestInfo& row) { labels.push_back(row.Label); };
  // The first star opens the returned result, the second follows the pointer to the row. The
  // reference is used after that temporary result is gone, so the row itself must live elsewhere.
  const result::TestInfo& row = **o.progress("mem.latency/v1");
  EXPECT_EQ(row.ID, "mem.latency/v1");
  EXPECT_EQ(row.Unit, "ns");
  EXPECT_EQ(labels, std::vector<std::string>{row.Label});
  Options quiet;
  EXPECT_EQ((*quiet.progress("mem.copy/v1"))->ID, "mem.copy/v1");  // no callback: no call
}

// The lookup has to come before the callback, otherwise a test that can't run would be announced.
TEST(Options, UnknownTestIdIsAnErrorAndAnnouncesNothing) {
  int calls = 0;
  Options o;
  o.Progress = [&](const result::TestInfo&) { ++calls; };
  auto row = o.progress("cpu.nothing/v9");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().text(), "test not in the catalogue: cpu.nothing/v9");
  EXPECT_EQ(calls, 0);
}

TEST(Options, WarnCallsTheCallbackWhenSet) {
  std::vector<std::string> lines;
  Options o;
  o.warn("ignored");
  o.Warn = [&](const std::string& l) { lines.push_back(l); };
  o.warn("disk [0]: read tests skipped: x");
  EXPECT_EQ(lines, std::vector<std::string>{"disk [0]: read tests skipped: x"});
}

// Counts the processors the calling thread may use at this moment, unlike affinityCount(), which
// keeps the number from process start. The two agree only while the mask is unchanged.
int currentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// An unset or negative field falls back to the mask count. A positive one is taken as it is, even
// if 7 is more than the machine has.
TEST(Options, ThreadsComeFromTheFieldOrTheAffinityMask) {
  Options o;
  EXPECT_EQ(o.threads(), currentAffinity());
  o.Threads = -3;
  EXPECT_EQ(o.threads(), currentAffinity());
  o.Threads = 7;
  EXPECT_EQ(o.threads(), 7);
}

// The mask is counted once at process start: narrowing it later changes nothing.
TEST(Options, AffinityCountedAtProcessStart) {
  const int before = affinityCount();
  if (before < 2) GTEST_SKIP() << "needs two processors";
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks a processor from the present mask, because the kernel refuses a mask that holds none the
  // thread may use.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int during = Options{}.threads();
  // Restored before the comparison, since later tests and the threads they start would otherwise
  // stay on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(during, before);
}

// The id goes in front of the message while the error kind survives, so callers can still
// recognise a cancellation. The row is announced although the function fails, so the announcement
// doesn't depend on its outcome.
TEST(RunOne, WrapsErrorsWithTheTestId) {
  Options o;
  int announced = 0;
  o.Progress = [&](const result::TestInfo&) { ++announced; };
  TestFunc canceled = [](const Context&, const Options&) -> pelmora::Result<Samples> {
    return std::unexpected(canceledError());
  };
  auto r = runOne(Context::background(), "mem.copy/v1", canceled, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mem.copy/v1: context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(announced, 1);
}

TEST(RunOne, BuildsTheResultFromTheSamples) {
  TestFunc fn = [](const Context&, const Options&) -> pelmora::Result<Samples> {
    // The thread count in the result comes from here and not from the options, which are left at
    // their defaults.
    return Samples{{3.14159, 2.71828, 1.41421}, 2};
  };
  auto r = runOne(Context::background(), "cpu.multi.sha256/v1", fn, Options{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Test, "cpu.multi.sha256/v1");
  EXPECT_EQ(r->Unit, "MiB/s");
  EXPECT_EQ(r->Threads, 2);
  EXPECT_EQ(*r->Samples, (std::vector<double>{3.142, 2.718, 1.414}));
  EXPECT_DOUBLE_EQ(r->Value, 2.718);
  EXPECT_GE(r->DurationMS, 1);
}

// Cancelling during the memory copy test loses every result, also those of the
// processor tests that already finished.
TEST(Run, CancelDuringCopyTestReturnsNothing) {
  Context ctx = Context::background().withCancel();
  std::vector<std::string> ids;
  Options o;
  o.Threads = 1;
  o.Progress = [&](const result::TestInfo& row) {
    ids.push_back(row.ID);
    // The callback runs before the test takes its samples, so the copy test itself meets the
    // cancellation and its id heads the error. The latency test is never announced.
    if (row.ID == "mem.copy/v1") ctx.cancel();
  };
  auto r = bench::Run(ctx, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(r.error().text(), "mem.copy/v1: context canceled");
  EXPECT_EQ(ids, (std::vector<std::string>{"cpu.single.flate/v1", "cpu.multi.flate/v1", "cpu.single.sha256/v1",
                                           "cpu.multi.sha256/v1", "mem.copy/v1"}));
}

// Cancellation is noticed inside the first test, after its announcement, which is why one call is
// expected and not zero.
TEST(Run, CancelledBeforeStartAnnouncesOnlyTheFirstTest) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  int announced = 0;
  Options o;
  o.Progress = [&](const result::TestInfo&) { ++announced; };
  auto r = bench::Run(ctx, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cpu.single.flate/v1: context canceled");
  EXPECT_EQ(announced, 1);
}

}  // namespace
}  // namespace pelmora::bench

namespace pelmora::bench {
namespace {
// Pins the order of the steps as well as their content, and ties the catalogue's all-threads flag
// to the id prefix, so a new or moved step must be entered here too.
TEST(Steps, EveryStepIsACatalogueRowWithItsThreadKind) {
  std::vector<std::string> ids;
  for (const Step& s : Steps()) {
    auto row = result::MustLookup(s.ID);
    // Stops the test on an unknown id, because the next line dereferences the lookup.
    ASSERT_TRUE(row) << s.ID;
    EXPECT_EQ((*row)->AllThreads, s.ID.starts_with("cpu.multi.")) << s.ID;
    EXPECT_NE(s.Fn, nullptr) << s.ID;
    ids.emplace_back(s.ID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cpu.single.flate/v1", "cpu.multi.flate/v1", "cpu.single.sha256/v1",
                                           "cpu.multi.sha256/v1", "mem.copy/v1", "mem.latency/v1"}));
}
}  // namespace
}  // namespace pelmora::bench
