// Processor tests: DEFLATE compression and SHA-256 over one fixed text-like corpus, on
// one thread and on all threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bench/runner.hpp"

namespace pelmora::bench {

// Size of the corpus the processor tests work on.
inline constexpr std::size_t kCorpusSize = 4 * 1024 * 1024;

// The first `size` bytes of the deterministic corpus: words of 3 to 10 lower-case
// letters separated by spaces, about one word in sixteen preceded by a random byte.
// Identical on every machine and every call.
std::vector<std::uint8_t> corpus(std::size_t size);

// Runs f(0) .. f(n-1) on n new threads that all wait for one common release, and
// returns the time from the release to the end of the last worker. Creating the
// threads is not timed. Fails only when a thread cannot be started.
pelmora::Result<std::chrono::nanoseconds> parallel(int n, const std::function<void(int)>& f);

// The sampling of both processor tests: each sample runs `work` on `threads` workers
// through parallel and is worth `bytes` (all workers together) in MiB/s. With more than
// one thread, one untimed pass on every worker comes first, as part of the test's
// preparation: processors that idled during the one-thread test before are brought up
// to speed, so that the first samples do not run below the rest.
pelmora::Result<Samples> sampleWorkers(const Context& ctx, const Options& opt, int threads,
                                       std::chrono::nanoseconds budget, std::uint64_t bytes,
                                       const std::function<void(int)>& work);

// DEFLATE (raw, level 1) of the corpus by `threads` workers; samples in MiB/s of input.
pelmora::Result<Samples> flateBench(const Context& ctx, int threads, const Options& opt);

// SHA-256 of the corpus, 8 times per worker per sample; samples in MiB/s of input.
pelmora::Result<Samples> shaBench(const Context& ctx, int threads, const Options& opt);

}  // namespace pelmora::bench
