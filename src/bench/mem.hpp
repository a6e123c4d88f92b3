// Memory tests: copy bandwidth between two buffers far larger than any cache, and the
// latency of dependent random loads along a pointer chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mapped_region.hpp"
#include "bench/runner.hpp"

namespace pelmora::bench {

// Size of each copy buffer and of the latency chain.
inline constexpr std::size_t kMemRegion = 128 * 1024 * 1024;
// One node per 64-byte block of the chain.
inline constexpr std::size_t kChainNodes = kMemRegion / 64;
inline constexpr std::size_t kWordsPerNode = 8;

// A region for the memory tests: `size` bytes on huge pages where the system allows
// them, so that neither test pays a page walk on each miss of the small pages' TLB, and
// the figures do not depend on the distribution's huge page default. Not ok() when the
// memory is not available.
MappedRegion memRegion(std::size_t size);

// The latency chain over `nodes` nodes (nodes × 8 words, zero but for the first word
// of each node): a Sattolo shuffle seeded (3, 4) orders the nodes into one cycle, and
// each node holds the word index of the next. Not ok() when the memory is not available.
MappedRegion latencyChain(std::size_t nodes);

// One way to copy n bytes between buffers that do not overlap.
struct CopyMethod {
  const char* name;
  void (*copy)(void* dst, const void* src, std::size_t n);
};

// The copies this processor offers: the C library's memcpy always; `rep movsb` when the
// processor advertises fast string moves (ERMS or FSRM); a copy with AVX non-temporal
// stores, which bypass the caches, when the processor and the kernel support AVX.
std::vector<CopyMethod> copyMethods();

// The position of the shortest time; the earliest on a tie. times is not empty.
std::size_t fastest(const std::vector<std::chrono::nanoseconds>& times);

// Times every method of copyMethods on these buffers, a few rounds taken in turn so
// that a passing disturbance hits them alike, and returns the one with the best time.
CopyMethod fastestCopy(unsigned char* dst, const unsigned char* src, std::size_t n);

// Copy bandwidth: 128 MiB forth and back per sample, in MiB/s of both copies.
pelmora::Result<Samples> memCopyBench(const Context& ctx, const Options& opt);

// Dependent-load latency over the 128 MiB chain, in nanoseconds per load.
pelmora::Result<Samples> memLatencyBench(const Context& ctx, const Options& opt);

}  // namespace pelmora::bench
