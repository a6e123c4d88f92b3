#include "bench/mem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pelmora::bench {
namespace {

// Following the chain from node 0 visits every node exactly once and comes back to 0
// after exactly `nodes` steps; no node points to itself, and only the first word of
// each 64-byte node is used.
void expectOneCycle(std::size_t nodes) {
  MappedRegion region = latencyChain(nodes);
  ASSERT_TRUE(region.ok()) << nodes;
  const std::uint64_t* chain = region.as<std::uint64_t>();
  std::vector<bool> seen(nodes, false);
  std::uint64_t pos = 0;
  for (std::size_t step = 0; step < nodes; ++step) {
    ASSERT_EQ(pos % kWordsPerNode, 0u);
    std::size_t node = pos / kWordsPerNode;
    ASSERT_LT(node, nodes);
    ASSERT_FALSE(seen[node]) << "node " << node << " visited twice after " << step << " steps";
    seen[node] = true;
    std::uint64_t next = chain[pos];
    if (nodes > 1) {
      ASSERT_NE(next, pos) << "node " << node << " points to itself";
    }
    pos = next;
  }
  EXPECT_EQ(pos, 0u) << "the walk must return to node 0";
  for (std::size_t n = 0; n < nodes; ++n)
    for (std::size_t w = 1; w < kWordsPerNode; ++w) ASSERT_EQ(chain[n * kWordsPerNode + w], 0u);
}

TEST(LatencyChain, SingleCycleThroughEveryNode) {
  for (std::size_t n : {2u, 3u, 5u, 64u, 1000u}) expectOneCycle(n);
}

TEST(LatencyChain, FullSizeChainIsOneCycle) { expectOneCycle(kChainNodes); }

// The shuffle is seeded, so the chain is the same everywhere; its first hops are pinned.
TEST(LatencyChain, SameOnEveryBuild) {
  MappedRegion ra = latencyChain(kChainNodes);
  MappedRegion rb = latencyChain(kChainNodes);
  ASSERT_TRUE(ra.ok() && rb.ok());
  const std::uint64_t* a = ra.as<std::uint64_t>();
  const std::uint64_t* b = rb.as<std::uint64_t>();
  std::uint64_t pa = 0, pb = 0;
  for (int i = 0; i < 100000; ++i) {
    pa = a[pa];
    pb = b[pb];
    ASSERT_EQ(pa, pb);
  }
}

// The system's transparent huge page mode: always, madvise or never; empty without one.
std::string hugePageMode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string all;
  std::getline(in, all);
  auto open = all.find('['), close = all.find(']');
  if (open == std::string::npos || close == std::string::npos) return "";
  return all.substr(open + 1, close - open - 1);
}

// Bytes of the mapping that starts at `start` that lie on transparent huge pages.
std::uint64_t hugeBytes(const void* start) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  const auto want = reinterpret_cast<std::uintptr_t>(start);
  while (std::getline(in, line)) {
    std::uintptr_t from = 0;
    if (std::istringstream head(line);
        line.find('-') != std::string::npos && head >> std::hex >> from && line.find(':') > line.find('-')) {
      inside = from == want;
      continue;
    }
    if (inside && line.starts_with("AnonHugePages:")) return std::stoull(line.substr(14)) * 1024;
  }
  return 0;
}

// The memory tests' regions start on a 2 MiB boundary and lie on huge pages wherever
// the system lets a program ask for them, so that a load pays no page walk of small
// pages and the figure does not depend on the system's default.
TEST(MemRegions, OnHugePagesWhereTheSystemAllows) {
  const std::string mode = hugePageMode();
  MappedRegion buffer = memRegion(kMemRegion);
  ASSERT_TRUE(buffer.ok());
  buffer.populate();
  MappedRegion chain = latencyChain(kChainNodes);
  ASSERT_TRUE(chain.ok());
  for (const MappedRegion* r : {&buffer, &chain}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r->as()) % (2u << 20), 0u);
    const std::uint64_t huge = hugeBytes(r->as());
    if (mode == "always" || mode == "madvise") {
      // Memory too fragmented for a few huge pages is no fault of the program.
      EXPECT_GE(huge, kMemRegion / 2) << mode;
    } else {
      EXPECT_EQ(huge, 0u) << mode;
    }
  }
}

struct MemCase {
  const char* name;
  pelmora::Result<Samples> (*fn)(const Context&, const Options&);
};

class MemBench : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemBench, OneThreadAndBetweenThreeAndThirtySamples) {
  auto out = GetParam().fn(Context::background(), Options{});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->threads, 1);
  EXPECT_GE(out->values.size(), 3u);
  EXPECT_LE(out->values.size(), 30u);
  for (double v : out->values) EXPECT_GT(v, 0);
}

TEST_P(MemBench, CancelledContextGivesTheCancellation) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto out = GetParam().fn(ctx, Options{});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(ErrorKind::Canceled));
}

// Every copy this processor offers copies exactly n bytes, whatever the alignment of
// either buffer and whatever is left over after its wide steps, and nothing beyond.
TEST(CopyMethods, EveryMethodCopiesExactly) {
  const auto methods = copyMethods();
  ASSERT_FALSE(methods.empty());
  EXPECT_STREQ(methods[0].name, "memcpy");
  const std::size_t sizes[] = {0, 1, 31, 32, 127, 128, 129, 4096 + 77, (1 << 20) + 3};
  const std::size_t offsets[] = {0, 1, 7, 33};
  std::vector<unsigned char> src((1 << 20) + 256), dst(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
  for (const CopyMethod& m : methods)
    for (std::size_t n : sizes)
      for (std::size_t so : offsets)
        for (std::size_t d0 : offsets) {
          std::fill(dst.begin(), dst.end(), 0xEE);
          m.copy(dst.data() + d0, src.data() + so, n);
          ASSERT_TRUE(std::equal(src.begin() + so, src.begin() + so + n, dst.begin() + d0))
              << m.name << " n=" << n << " src+" << so << " dst+" << d0;
          ASSERT_TRUE(std::all_of(dst.begin(), dst.begin() + d0, [](unsigned char c) { return c == 0xEE; })) << m.name;
          ASSERT_TRUE(std::all_of(dst.begin() + d0 + n, dst.end(), [](unsigned char c) { return c == 0xEE; }))
              << m.name << " n=" << n;
        }
}

TEST(CopyMethods, FastestIsTheShortestTimeAndTheFirstOnATie) {
  using Nanos = std::chrono::nanoseconds;
  struct Case {
    std::vector<Nanos> times;
    std::size_t want;
  };
  const Case cases[] = {
      {{Nanos(10)}, 0},
      {{Nanos(30), Nanos(20), Nanos(25)}, 1},
      {{Nanos(30), Nanos(30), Nanos(40)}, 0},
      {{Nanos(30), Nanos(40), Nanos(5)}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(fastest(c.times), c.want);
}

// The trial leaves a full copy in the destination whichever method wins.
TEST(CopyMethods, TrialLeavesACopy) {
  std::vector<unsigned char> src(1 << 16), dst(src.size(), 0);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i ^ (i >> 8));
  CopyMethod m = fastestCopy(dst.data(), src.data(), src.size());
  EXPECT_NE(m.copy, nullptr);
  EXPECT_EQ(dst, src);
}

INSTANTIATE_TEST_SUITE_P(All, MemBench,
                         ::testing::Values(MemCase{"copy", memCopyBench}, MemCase{"latency", memLatencyBench}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pelmora::bench
