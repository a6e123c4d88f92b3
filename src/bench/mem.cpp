#include "bench/mem.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/pcg.hpp"

namespace pelmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBudget = std::chrono::seconds(3);
constexpr int kMinSamples = 3;
constexpr std::size_t kPage = 4096;
constexpr int kLoads = 2'000'000;

// Written once per latency test so that the walk is never dead work.
std::atomic<std::uint64_t> walkSink;

// Tells the compiler that the memory behind p is used, so copies into it stay.
inline void keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace

MappedRegion latencyChain(std::size_t nodes) {
  if (nodes == 0) return {};
  // Fresh mappings are zero, so the seven unused words of each node cost nothing to
  // clear; populating them up front avoids a page fault per node during the build.
  MappedRegion chainRegion(nodes * kWordsPerNode * sizeof(std::uint64_t));
  MappedRegion permRegion(nodes * sizeof(std::uint32_t));
  if (!chainRegion.ok() || !permRegion.ok()) return {};
  chainRegion.populate();
  permRegion.populate();
  std::uint64_t* chain = chainRegion.as<std::uint64_t>();
  std::uint32_t* perm = permRegion.as<std::uint32_t>();

  for (std::size_t i = 0; i < nodes; ++i) perm[i] = static_cast<std::uint32_t>(i);
  // Sattolo's shuffle: j is drawn below i, never equal to it, which yields a single
  // cycle through every node.
  Pcg rng(3, 4);
  for (std::size_t i = nodes - 1; i >= 1; --i) {
    std::size_t j = rng.bounded(i);
    std::swap(perm[i], perm[j]);
  }
  for (std::size_t i = 0; i + 1 < nodes; ++i) chain[perm[i] * kWordsPerNode] = std::uint64_t{perm[i + 1]} * kWordsPerNode;
  chain[perm[nodes - 1] * kWordsPerNode] = std::uint64_t{perm[0]} * kWordsPerNode;
  return chainRegion;
}

pelmora::Result<Samples> memCopyBench(const Context& ctx, const Options&) {
  MappedRegion src(kMemRegion), dst(kMemRegion);
  if (!src.ok() || !dst.ok()) return fail("cannot allocate the copy buffers");
  src.populate();
  dst.populate();
  unsigned char* s = src.as();
  unsigned char* d = dst.as();
  // Every page of both buffers is written before anything is timed.
  for (std::size_t off = 0; off < kMemRegion; off += kPage) {
    s[off] = 1;
    d[off] = 1;
  }
  std::memcpy(d, s, kMemRegion);
  keep(d);

  auto samples = sample(ctx, kBudget, kMinSamples, [s, d] {
    auto start = Clock::now();
    std::memcpy(d, s, kMemRegion);
    keep(d);
    std::memcpy(s, d, kMemRegion);
    keep(s);
    auto elapsed = Clock::now() - start;
    return mibPerSec(2 * kMemRegion, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  });
  if (!samples) return std::unexpected(samples.error());
  return Samples{std::move(*samples), 1};
}

pelmora::Result<Samples> memLatencyBench(const Context& ctx, const Options&) {
  MappedRegion chain = latencyChain(kChainNodes);
  if (!chain.ok()) return fail("cannot allocate the latency chain");
  const std::uint64_t* words = chain.as<std::uint64_t>();
  std::uint64_t pos = 0;  // node 0 lies on the cycle; the walk goes on across samples
  auto samples = sample(ctx, kBudget, kMinSamples, [words, &pos] {
    std::uint64_t p = pos;
    keep(words);
    auto start = Clock::now();
    for (int i = 0; i < kLoads; ++i) p = words[p];
    // The walk must finish before the clock is read again.
    asm volatile("" : "+r"(p) : : "memory");
    auto elapsed = Clock::now() - start;
    pos = p;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / kLoads;
  });
  if (!samples) return std::unexpected(samples.error());
  walkSink.store(pos, std::memory_order_relaxed);
  return Samples{std::move(*samples), 1};
}

}  // namespace pelmora::bench
