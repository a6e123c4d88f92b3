// The benchmark runner: announces each test through the catalogue, takes samples under
// one shared rule, rounds them and reduces them to a median. It never prints; progress
// and warnings leave through the callbacks of Options.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hostfs.hpp"
#include "bench/interference.hpp"
#include "result/catalogue.hpp"
#include "result/records.hpp"

namespace pelmora::bench {

// A secondary drive chosen for the file-based storage tests.
struct DriveTarget {
  std::string Dir;            // a writable folder on the drive
  std::string SkipReads;      // when set, only the write test runs; the text is the reason
  bool USB = false;           // attached over USB
  std::optional<int> Device;  // inventory index
};

// The pass a storage test is in, as it goes: the bytes done so far and when the pass
// began. The test stores into it between blocks (two relaxed atomic stores, nothing
// that waits); a live display reads it from another thread.
class PassMeter {
 public:
  void begin(std::chrono::steady_clock::time_point at) {
    bytes_.store(0, std::memory_order_relaxed);
    startNs_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void moved(std::uint64_t bytes) { bytes_.store(bytes, std::memory_order_relaxed); }
  void end() { startNs_.store(0, std::memory_order_relaxed); }

  struct Reading {
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point start;
  };
  // The running pass, or none between passes.
  std::optional<Reading> read() const {
    const auto ns = startNs_.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return Reading{bytes_.load(std::memory_order_relaxed),
                   std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns))};
  }

 private:
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::chrono::steady_clock::rep> startNs_{0};
};

struct Options {
  std::vector<DriveTarget> Drives;
  std::optional<int> Device;     // inventory index of the system disk
  std::optional<int> USBDevice;  // inventory index of the USB drive
  std::string Dir;               // folder of the system-disk file tests; empty: the default
  int Threads = 0;               // workers of the all-threads tests; 0 or less: the affinity count
  bool NoDisk = false;           // skip the system-disk file tests
  std::string SkipReads;         // system disk: write test only, for this reason
  std::string USBDir;            // folder on the USB drive; empty: no USB drive
  std::string USBSkipReads;      // USB drive: write test only, for this reason
  std::function<void(const result::TestInfo&)> Progress;
  std::function<void(const std::string&)> Warn;
  // Each sample as it is taken (unrounded, in the row's unit), between samples and never
  // inside a timed region; for a live view of a long test.
  std::function<void(double)> Sampled;
  // The file system in memory that holds a test folder ("tmpfs", "ramfs", "zram"), or
  // "" when the folder is on a drive; absent: every folder counts as on a drive.
  std::function<std::string(const std::string& dir)> InMemory;
  // Where a storage test shows the pass it is in; absent: nowhere.
  PassMeter* Meter = nullptr;
  // Where the interference check reads the kernel's counters; absent: no check.
  std::optional<HostFs> Host;
  // The run's machine record: it names each result as the results table does, and
  // gives each inventory disk's link. Absent: results are named without models and
  // no link is known.
  const result::Machine* Machine = nullptr;

  // Announces a test: looks up its row, hands it to Progress and returns it. An id
  // missing from the catalogue is an error and announces nothing.
  pelmora::Result<const result::TestInfo*> progress(std::string_view id) const;
  void warn(const std::string& line) const;
  void sampled(double value) const;
  // Ends a measured result: adds the link-ceiling warning a storage figure calls for,
  // keeps every warning in the result's Warnings, and hands each to Warn as
  // "NAME: TEXT", NAME being the result's name in the results table.
  void keepWarnings(result::Result& r, std::vector<std::string> found) const;
  // Threads when positive, otherwise the number of processors in the process's
  // affinity mask as it was when the process started.
  int threads() const;
};

// The number of processors in the affinity mask, counted once at process start.
int affinityCount();

// One test before it becomes a Result: samples in the order taken, the threads it
// used and its whole elapsed time, preparation included.
struct SampleSet {
  std::vector<double> samples;
  int threads = 0;
  std::chrono::nanoseconds elapsed{0};

  // Rounds every sample in place and builds the Result for the row: the value is the
  // median of the rounded samples, the duration at least 1 ms.
  ::pelmora::result::Result result(const ::pelmora::result::TestInfo& row);
};

// What a test function hands back: its samples, the threads it used, and what the
// interference check found during its sampling window (warning texts without a label).
struct Samples {
  std::vector<double> values;
  int threads = 0;
  std::vector<std::string> disturbed;
};
using TestFunc = std::function<pelmora::Result<Samples>(const Context&, const Options&)>;

// One processor or memory test: its catalogue id, whether it runs on one thread or on
// every thread Options allows, and the function that measures it with that many threads.
// The catalogue row of ID says whether the step runs on one thread or on all.
struct Step {
  std::string_view ID;
  pelmora::Result<Samples> (*Fn)(const Context&, int threads, const Options&) = nullptr;
};

// The processor and memory tests in the order Run takes them.
std::span<const Step> Steps();

// How many progress lines Run announces for these options: every step, then three per
// file-tested drive less two for each drive whose reads are skipped.
int stepTotal(const Options& o);

// Runs the processor and memory tests in their fixed order, then the file-based storage
// tests. A processor or memory failure, and cancellation anywhere, end the run with no
// results; a storage failure only warns.
pelmora::Result<std::vector<result::Result>> Run(const Context& ctx, Options opt);

// Announces one test, runs it and reduces its samples; errors come back as "<id>: <cause>".
pelmora::Result<result::Result> runOne(const Context& ctx, std::string_view id, const TestFunc& fn, const Options& opt);

// Four significant digits, by printing with "%.4g" and reading the text back.
double round(double v);

// Mebibytes per second; the time is never taken below one nanosecond.
double mibPerSec(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// The sampling rule with an explicit clock, so that tests can drive time. fn returns
// a double, or a Result<double> whose error ends the sampling.
template <class Now, class Fn>
pelmora::Result<std::vector<double>> sampleWithClock(const Context& ctx, std::chrono::nanoseconds budget, int minimum,
                                                     Fn&& fn, Now&& now) {
  constexpr std::size_t kMaxSamples = 30;
  std::vector<double> out;
  out.reserve(kMaxSamples);
  const auto start = now();
  while (out.size() < kMaxSamples) {
    if (static_cast<int>(out.size()) >= minimum && now() - start >= budget) break;
    if (auto e = ctx.err()) return std::unexpected(*e);
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&>, pelmora::Result<double>>) {
      auto v = fn();
      if (!v) return std::unexpected(v.error());
      out.push_back(*v);
    } else {
      out.push_back(fn());
    }
  }
  return out;
}

// Takes samples until at least `minimum` are taken and `budget` has passed since the
// first one started, or 30 are taken. The context is asked before every sample.
template <class Fn>
pelmora::Result<std::vector<double>> sample(const Context& ctx, std::chrono::nanoseconds budget, int minimum, Fn&& fn) {
  return sampleWithClock(ctx, budget, minimum, std::forward<Fn>(fn), [] { return std::chrono::steady_clock::now(); });
}

// `sample` inside one interference window: the kernel's counters are read just before
// the first sample and just after the last, the processors' frequencies right after
// samples, never inside one.
template <class Fn>
pelmora::Result<Samples> sampleWatched(const Context& ctx, const Options& opt, TestKind kind, int threads,
                                       std::chrono::nanoseconds budget, int minimum, Fn&& fn) {
  InterferenceWatch watch(opt.Host, kind, threads);
  auto values = sample(ctx, budget, minimum, [&]() {
    auto v = fn();
    watch.afterSample();
    if constexpr (std::is_same_v<decltype(v), pelmora::Result<double>>) {
      if (v) opt.sampled(*v);
    } else {
      opt.sampled(v);
    }
    return v;
  });
  if (!values) return std::unexpected(values.error());
  watch.stop();
  return Samples{std::move(*values), threads, watch.findings()};
}

}  // namespace pelmora::bench
