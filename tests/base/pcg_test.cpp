#include "base/pcg.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelmora {
namespace {

// The published first outputs of PCG-DXSM with this multiplier and increment,
// seeded with the high word 1 and the low word 2.
TEST(Pcg, FirstOutputsOfSeedOneTwo) {
  Pcg rng(1, 2);
  const std::uint64_t want[] = {0xc4f5a58656eef510ull, 0x9dcec3ad077dec6cull, 0xc8d04605312f8088ull,
                                0xcbedc0dcb63ac19aull, 0x3bf98798cae97950ull, 0x0a8c6d7f8d485abcull,
                                0x7ffa3780429cd279ull, 0x730ad2626b1c2f8eull};
  for (std::uint64_t w : want) EXPECT_EQ(rng.next(), w);
}

TEST(Pcg, SeedRestartsTheSequence) {
  Pcg a(1, 2);
  a.next();
  a.next();
  a.seed(1, 2);
  EXPECT_EQ(a.next(), 0xc4f5a58656eef510ull);
}

// One stream, many bounds: powers of two (the mask path, n = 1 included, which still
// consumes a draw), small odd bounds, and bounds just above 2^63 where about half of
// the draws are rejected. The expected values come from an independent big-integer
// implementation; a wrong rejection rule shifts every later value.
TEST(Pcg, BoundedDrawSequence) {
  struct Case {
    std::uint64_t n, want;
  };
  const Case cases[] = {
      {1, 0},
      {10, 6},
      {32, 8},
      {26, 20},
      {512, 336},
      {3, 0},
      {1000000007, 499911758},
      {(1ull << 63) + 1, 1224857707741206220ull},
      {(1ull << 63) + 1, 1120164077639765838ull},
      {(1ull << 63) + 1, 4690884606278563473ull},
      {~0ull, 1350674201389090104ull},
      {7, 2},
  };
  Pcg rng(1, 2);
  for (const Case& c : cases) EXPECT_EQ(rng.bounded(c.n), c.want) << "n = " << c.n;
}

TEST(Pcg, BoundedStaysBelowTheBound) {
  Pcg rng(3, 4);
  for (std::uint64_t n : {2ull, 3ull, 7ull, 26ull, 100ull, 2097151ull}) {
    std::vector<int> seen(n < 32 ? n : 0);
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t v = rng.bounded(n);
      ASSERT_LT(v, n);
      if (!seen.empty()) seen[v] = 1;
    }
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << "value " << k << " of " << n;
  }
}

TEST(Pcg, SecondSeedFirstShuffleDraws) {
  Pcg rng(3, 4);
  EXPECT_EQ(rng.bounded(2097151), 1848737u);
  EXPECT_EQ(rng.bounded(2097150), 1917759u);
  EXPECT_EQ(rng.bounded(5), 2u);
}

}  // namespace
}  // namespace pelmora
