// Memory tests: copy bandwidth between two buffers far larger than any cache, and the
// latency of dependent random loads along a pointer chain.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The latency chain over `nodes` nodes (nodes × 8 words, zero but for the first word
// of each node): a Sattolo shuffle seeded (3, 4) orders the nodes into one cycle, and
// each node holds the word index of the next. Not ok() when the memory is not available.
MappedRegion latencyChain(std::size_t nodes);

// Copy bandwidth: 128 MiB forth and back per sample, in MiB/s of both copies.
pelmora::Result<Samples> memCopyBench(const Context& ctx, const Options& opt);

// Dependent-load latency over the 128 MiB chain, in nanoseconds per load.
pelmora::Result<Samples> memLatencyBench(const Context& ctx, const Options& opt);

}  // namespace pelmora::bench
