// Runs one of the program's own processor or memory tests through its library, exactly
// as a run does, and prints the median; or times the tests' preparation steps. Used by
// scripts/bench-compare.sh to pair each test with a reference tool back to back.
// Or measures what the interference check costs: one window (the counters read before
// and after) on this machine, and the disk counters it finds for a folder.
//   bench_ours sha|flate|copy|latency|prep|check [folder]
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/cpu.hpp"
#include "bench/interference.hpp"
#include "bench/mem.hpp"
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
    auto t0 = Clock::now();
    for (int i = 0; i < kWindows; ++i) {
      bench::interferenceWatch w(host, 1, stat);
      w.stop(0);
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kWindows;
    std::printf("check %.1f %s\n", us, stat.value_or("-").c_str());
    return 0;
  }
  Context ctx = Context::background();
  bench::Options opt;
  Result<bench::Samples> out = fail("unknown mode");
  if (!std::strcmp(mode, "sha")) out = bench::shaBench(ctx, 1, opt);
  if (!std::strcmp(mode, "flate")) out = bench::flateBench(ctx, 1, opt);
  if (!std::strcmp(mode, "copy")) out = bench::memCopyBench(ctx, opt);
  if (!std::strcmp(mode, "latency")) out = bench::memLatencyBench(ctx, opt);
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", mode, out.error().text().c_str());
    return 1;
  }
  std::printf("ours-%s %.1f %zu\n", mode, result::Median(out->values), out->values.size());
}
