#include "base/chacha8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace pelmora {
namespace {

std::array<std::uint8_t, 32> seedOf(const char* text) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < 32 && text[i]; ++i) s[i] = static_cast<std::uint8_t>(text[i]);
  return s;
}

// The published sample output for the ASCII seed below: the first 136 values, which
// cross the first rekeying after 124 values.
const std::uint64_t kSample[] = {
    0xb773b6063d4616a5ull, 0x1160af22a66abc3cull, 0x8c2599d9418d287cull, 0x7ee07e037edc5cd6ull, 0xcfaa9ee02d1c16adull,
    0x0e090eef8febea79ull, 0x3c82d271128b5b3eull, 0x9c5addc11252a34full, 0xdf79bb617d6ceea6ull, 0x36d553591f9d736aull,
    0xeef0d14e181ee01full, 0x089bfc760ae58436ull, 0xd9e52b59cc2ad268ull, 0xeb2fb4444b1b8abaull, 0x4f95c8a692c46661ull,
    0xc3c6323217cae62cull, 0x91ebb4367f4e2e7eull, 0x784cf2c6a0ec9bc6ull, 0x5c34ec5c34eabe20ull, 0x4f0a8f515570daa8ull,
    0xfc35dcb4113d6bf2ull, 0x5b0da44c645554bcull, 0x6d963da3db21d9e1ull, 0xeeaefc3150e500f3ull, 0x2d37923dda3750a5ull,
    0x380d7a626d4bc8b0ull, 0xeeaf68ede3d7ee49ull, 0xf4356695883b717cull, 0x846a9021392495a4ull, 0x8e8510549630a61bull,
    0x18dc02545dbae493ull, 0x0f8f9ff0a65a3d43ull, 0xccf065f7190ff080ull, 0xfd76d1aa39673330ull, 0x95d232936cba6433ull,
    0x6c7456d1070cbd17ull, 0x462acfdaff8c6562ull, 0x5bafab866d34fc6aull, 0x0c862f78030a2988ull, 0xd39a83e407c3163dull,
    0xc00a2b7b45f22ebfull, 0x564307c62466b1a9ull, 0x257e0424b0c072d4ull, 0x6fb55e99496c28feull, 0xae9873a88f5cd4e0ull,
    0x4657362ac60d3773ull, 0x1c83f91ecdf23e8eull, 0x6fdc0792c15387c0ull, 0x36dad2a30dfd2b5cull, 0xa4b593290595bdb7ull,
    0x4de18934e4cc02c5ull, 0xcdc0d604f015e3a7ull, 0xfba0dbf69ad80321ull, 0x60e8bea3d139de87ull, 0xd18a4d851ef48756ull,
    0x6366447c2215f34aull, 0x05682e97d3d007eeull, 0x4c0e8978c6d54ab2ull, 0xcf1e9f6a6712edc2ull, 0x061439414c80cfd3ull,
    0xd1a8b6e2745c0eadull, 0x31a7918d45c410e8ull, 0xabcc61ad90216eecull, 0x4040d92d2032a71aull, 0x3cd2f66ffb40cd68ull,
    0xdcd051c07295857aull, 0xeab55cbcd9ab527eull, 0x18471dce781bdaacull, 0xf7f08cd144dc7252ull, 0x5804e0b13d7f40d1ull,
    0x5cb1a446e4b2d35bull, 0xe6d4a728d2138a06ull, 0x05223e40ca60dad8ull, 0x2d61ec3206ac6a68ull, 0xab692356874c17b8ull,
    0xc30954417676de1cull, 0x4f1ace3732225624ull, 0xfba9510813988338ull, 0x997f200f52752e11ull, 0x1116aaafe86221faull,
    0x07ce3b5cb2a13519ull, 0x2956bc72bc458314ull, 0x4188b7926140eb78ull, 0x56ca6dbfd4adea4dull, 0x7fe3c22349340ce5ull,
    0x35c08f9c37675f8aull, 0x11e1c7fbef5ed521ull, 0x98adc8464ec1bc75ull, 0xd163b2c73d1203f8ull, 0x8c761ee043a2f3f3ull,
    0x24b99d6accecd7b7ull, 0x793e31aa112f0370ull, 0x8e87dc2a19285139ull, 0x4247ae04f7096e25ull, 0x514f3122926fe20full,
    0xdc6fb3f045d2a7e9ull, 0x15cb30cecdd18ebaull, 0xcbc7fdecf6900274ull, 0x3fb5c696dc8ba021ull, 0xd1664417c8d274e6ull,
    0x05f7e445ea457278ull, 0xf920bbca1b9db657ull, 0x0c1950b4da22cb99ull, 0xf875baf1af09e292ull, 0xbed3d7b84250f838ull,
    0xf198e8080fd74160ull, 0xc9eda51d9b7ea703ull, 0xf709ef55439bf8f6ull, 0xd20c74feebf116fcull, 0x305668eb146d7546ull,
    0x829af3ec10d89787ull, 0x15b8f9697b551dbcull, 0xfc823c6c8e64b8c9ull, 0x345585e8183b40bcull, 0x674b4171d6581368ull,
    0x1234d81cd670e9f7ull, 0x0e505210d8a55e19ull, 0xe8258d69eeeca0dcull, 0x05d4c452e8baf67eull, 0xe8dbe30116a45599ull,
    0x1cf08ce1b1176f00ull, 0xccf7d0a4b81ecb49ull, 0x303fea136b2c430eull, 0x861d6c139c06c871ull, 0x5f41df72e05e0487ull,
    0x25bd7e1e1ae26b1dull, 0xbe9f4004d662a41dull, 0x65bf58d483188546ull, 0xd1b27cff69db13ccull, 0x01a6663372c1bb36ull,
    0x578dd7577b727f4dull, 0x19c78f066c083cf6ull, 0xdbe014d4f9c391bbull, 0x97fbb2dd1d13ffb3ull, 0x31c91e0af9ef8d4full,
    0x094dfc98402a43baull,
};

TEST(ChaCha8, MatchesThePublishedSampleAcrossRekeying) {
  ChaCha8 g(seedOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ123456"));
  for (std::size_t i = 0; i < std::size(kSample); ++i) ASSERT_EQ(g.next(), kSample[i]) << "value " << i;
}

TEST(ChaCha8, ZeroSeedFirstValue) {
  ChaCha8 g(std::array<std::uint8_t, 32>{});
  EXPECT_EQ(g.next(), 12432809566553409497ull);
}

TEST(ChaCha8, ReadIsLittleEndianValuesAndKeepsPartialValues) {
  const auto seed = seedOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ123456");
  // Reads of odd sizes give the same bytes as one read of the whole length.
  ChaCha8 whole(seed), pieces(seed);
  std::vector<std::uint8_t> a(1100), b(1100);
  whole.read(a.data(), a.size());
  std::size_t sizes[] = {3, 5, 1, 8, 13, 1000, 70};
  std::size_t off = 0;
  for (std::size_t n : sizes) {
    pieces.read(b.data() + off, n);
    off += n;
  }
  ASSERT_EQ(off, b.size());
  EXPECT_EQ(a, b);
  // The first bytes are the first value, least significant byte first.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(a[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(kSample[0] >> (8 * i)));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(a[static_cast<std::size_t>(8 + i)], static_cast<std::uint8_t>(kSample[1] >> (8 * i)));
}

TEST(ChaCha8, BoundedStaysInRangeAndPowersOfTwoTakeLowBits) {
  const auto seed = seedOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ123456");
  ChaCha8 g(seed);
  EXPECT_EQ(g.bounded(4096), kSample[0] & 4095);
  EXPECT_EQ(g.bounded(1), 0u);
  // A non-power-of-two bound: the high word of value times bound (the first draws
  // of this seed are not in the rejection zone).
  ChaCha8 h(seed);
  __extension__ typedef unsigned __int128 u128;
  EXPECT_EQ(h.bounded(131071), static_cast<std::uint64_t>((static_cast<u128>(kSample[0]) * 131071) >> 64));
  for (int i = 0; i < 10000; ++i) ASSERT_LT(h.bounded(3), 3u);
}

}  // namespace
}  // namespace pelmora
