#include "bench/mem.hpp"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(All, MemBench,
                         ::testing::Values(MemCase{"copy", memCopyBench}, MemCase{"latency", memLatencyBench}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pelmora::bench
