#include "bench/mem.hpp"

#include <cpuid.h>
#include <immintrin.h>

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

// Rounds of the copy-method trial; each method copies the whole buffer once a round.
constexpr int kCopyTrials = 3;

void libcCopy(void* dst, const void* src, std::size_t n) { std::memcpy(dst, src, n); }

void movsbCopy(void* dst, const void* src, std::size_t n) {
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

// 128 bytes a step with 32-byte non-temporal stores; the destination is brought to a
// 32-byte boundary first, and the head and tail go through memcpy.
__attribute__((target("avx"))) void streamCopy(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  std::size_t head = (32 - reinterpret_cast<std::uintptr_t>(d) % 32) % 32;
  if (head > n) head = n;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  for (; n >= 128; n -= 128, d += 128, s += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
    __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 64), c);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 96), e);
  }
  // Non-temporal stores are weakly ordered: fence them before anyone reads the copy.
  _mm_sfence();
  std::memcpy(d, s, n);
}

// Fast string moves: ERMS (leaf 7, EBX bit 9) or FSRM (leaf 7, EDX bit 4).
bool fastStrings() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 9)) != 0 || (d & (1u << 4)) != 0;
}

}  // namespace

std::vector<CopyMethod> copyMethods() {
  std::vector<CopyMethod> out{{"memcpy", libcCopy}};
  if (fastStrings()) out.push_back({"rep movsb", movsbCopy});
  // The compiler's check includes the kernel saving the AVX registers (XGETBV).
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) out.push_back({"avx stream", streamCopy});
  return out;
}

std::size_t fastest(const std::vector<std::chrono::nanoseconds>& times) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] < times[best]) best = i;
  return best;
}

CopyMethod fastestCopy(unsigned char* dst, const unsigned char* src, std::size_t n) {
  const std::vector<CopyMethod> methods = copyMethods();
  std::vector<std::chrono::nanoseconds> best(methods.size(), std::chrono::nanoseconds::max());
  for (int round = 0; round < kCopyTrials; ++round) {
    for (std::size_t m = 0; m < methods.size(); ++m) {
      auto start = Clock::now();
      methods[m].copy(dst, src, n);
      keep(dst);
      auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      if (took < best[m]) best[m] = took;
    }
  }
  return methods[fastest(best)];
}

MappedRegion memRegion(std::size_t size) { return MappedRegion::hugePaged(size); }

MappedRegion latencyChain(std::size_t nodes) {
  if (nodes == 0) return {};
  // Fresh mappings are zero, so the seven unused words of each node cost nothing to
  // clear; populating them up front avoids a page fault per node during the build.
  MappedRegion chainRegion = memRegion(nodes * kWordsPerNode * sizeof(std::uint64_t));
  MappedRegion permRegion = memRegion(nodes * sizeof(std::uint32_t));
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
  for (std::size_t i = 0; i + 1 < nodes; ++i)
    chain[perm[i] * kWordsPerNode] = std::uint64_t{perm[i + 1]} * kWordsPerNode;
  chain[perm[nodes - 1] * kWordsPerNode] = std::uint64_t{perm[0]} * kWordsPerNode;
  return chainRegion;
}

pelmora::Result<Samples> memCopyBench(const Context& ctx, const Options& opt) {
  MappedRegion src = memRegion(kMemRegion), dst = memRegion(kMemRegion);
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
  // Which copy is fastest depends on the processor: on some, `rep movsb` or
  // non-temporal stores beat the C library's memcpy by half again, on others not.
  const auto copy = fastestCopy(d, s, kMemRegion).copy;

  return sampleWatched(ctx, opt, TestKind::memory, 1, kBudget, kMinSamples, [s, d, copy] {
    auto start = Clock::now();
    copy(d, s, kMemRegion);
    keep(d);
    copy(s, d, kMemRegion);
    keep(s);
    auto elapsed = Clock::now() - start;
    return mibPerSec(2 * kMemRegion, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  });
}

pelmora::Result<Samples> memLatencyBench(const Context& ctx, const Options& opt) {
  MappedRegion chain = latencyChain(kChainNodes);
  if (!chain.ok()) return fail("cannot allocate the latency chain");
  const std::uint64_t* words = chain.as<std::uint64_t>();
  std::uint64_t pos = 0;  // node 0 lies on the cycle; the walk goes on across samples
  auto samples = sampleWatched(ctx, opt, TestKind::memory, 1, kBudget, kMinSamples, [words, &pos] {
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
  return samples;
}

}  // namespace pelmora::bench
