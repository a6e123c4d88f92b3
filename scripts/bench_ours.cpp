// Runs one of the program's own processor or memory tests through its library, exactly
// as a run does, and prints the median; or times the tests' preparation steps. Used by
// scripts/bench-compare.sh to pair each test with a reference tool back to back.
// Or measures what the interference check costs on this machine: one window of each
// kind of test (the counters read before and after, the frequencies after samples),
// the slowdown reads alone, one sysfs read, and the disk counters it finds for a folder.
// The all-threads tests run on as many threads as the process may use processors.
//   bench_ours sha|flate|sha-multi|flate-multi|copy|latency|prep|check [folder]
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/cpu.hpp"
#include "bench/interference.hpp"
#include "bench/mem.hpp"
#include "bench/runner.hpp"
#include "bench/slowdown.hpp"
#include "result/labels.hpp"

using namespace pelmora;

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  using Clock = std::chrono::steady_clock;
  if (!std::strcmp(mode, "prep")) {
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto t0 = Clock::now();
    auto c = bench::corpus(bench::kCorpusSize);
    auto t1 = Clock::now();
    auto chain = bench::latencyChain(bench::kChainNodes);
    auto t2 = Clock::now();
    std::printf("prep %.1f %.1f %zu %d\n", ms(t1 - t0), ms(t2 - t1), c.size(), chain.ok());
    return 0;
  }
  if (!std::strcmp(mode, "check")) {
    std::optional<HostFs> host{HostFs()};
    auto stat = bench::diskStatFileOf(*host, argc > 2 ? argv[2] : "/tmp");
    constexpr int kWindows = 200;
    constexpr int kSamples = 30;  // the most a test takes
    constexpr int kReadings = 5;  // frequency readings of a 4 s test: every second and after the last
    const int threads = bench::affinityCount();
    auto perWindow = [&](bench::TestKind kind, int n, auto&& samples) {
      auto t0 = Clock::now();
      for (int i = 0; i < kWindows; ++i) {
        bench::InterferenceWatch w(host, kind, n, kind == bench::TestKind::storage ? stat : std::nullopt);
        samples(w);
        w.stop(kind == bench::TestKind::storage ? std::optional<std::uint64_t>(0) : std::nullopt);
      }
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kWindows;
    };
    auto none = [](bench::InterferenceWatch&) {};
    auto after = [](bench::InterferenceWatch& w) {
      for (int s = 0; s < kSamples; ++s) w.afterSample();
    };
    double storage = perWindow(bench::TestKind::storage, 1, none);
    double processor = perWindow(bench::TestKind::processor, threads, after);
    double memory = perWindow(bench::TestKind::memory, 1, after);
    // Only the reads the slowdown checks add, for an all-threads test of 4 seconds.
    const auto cpus = bench::affinityCpus();
    auto t0 = Clock::now();
    for (int i = 0; i < kWindows; ++i) {
      auto maxima = bench::readMaxFrequencies(*host, cpus);
      auto before = bench::readThrottle(*host, cpus);
      auto swapBefore = bench::readSwapPages(*host);
      for (int s = 0; s < kReadings && !maxima.empty(); ++s) (void)bench::readFrequencies(*host, maxima);
      (void)bench::throttleFinding(before, bench::readThrottle(*host, cpus));
      (void)bench::swapFinding(swapBefore, bench::readSwapPages(*host));
    }
    double added = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kWindows;
    // One read of a small sysfs file, what each processor's frequency costs where cpufreq exists.
    t0 = Clock::now();
    for (int i = 0; i < kWindows; ++i) (void)host->read("/sys/devices/system/cpu/cpu0/topology/core_id", 64);
    double sysfs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kWindows;
    std::printf("check %.1f %s %.1f %.1f %.1f %.2f %d %s\n", storage, stat.value_or("-").c_str(), processor, memory,
                added, sysfs, threads, bench::readMaxFrequencies(*host, cpus).empty() ? "no-cpufreq" : "cpufreq");
    return 0;
  }
  Context ctx = Context::background();
  bench::Options opt;
  Result<bench::Samples> out = fail("unknown mode");
  if (!std::strcmp(mode, "sha")) out = bench::shaBench(ctx, 1, opt);
  if (!std::strcmp(mode, "flate")) out = bench::flateBench(ctx, 1, opt);
  if (!std::strcmp(mode, "sha-multi")) out = bench::shaBench(ctx, bench::affinityCount(), opt);
  if (!std::strcmp(mode, "flate-multi")) out = bench::flateBench(ctx, bench::affinityCount(), opt);
  if (!std::strcmp(mode, "copy")) out = bench::memCopyBench(ctx, opt);
  if (!std::strcmp(mode, "latency")) out = bench::memLatencyBench(ctx, opt);
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", mode, out.error().text().c_str());
    return 1;
  }
  std::printf("ours-%s %.1f %zu\n", mode, result::Median(out->values), out->values.size());
}
