// A uniform draw from [0, n) on top of any 64-bit generator.
#pragma once

#include <cstdint>

namespace pelmora {

// n must be at least 1. Powers of two take the low bits of one draw; other bounds use
// the multiply-and-reject method, which draws again only when the low half of the
// product falls in the biased zone.
template <class Gen>
std::uint64_t boundedDraw(Gen& g, std::uint64_t n) {
  __extension__ typedef unsigned __int128 u128;
  if ((n & (n - 1)) == 0) return g.next() & (n - 1);
  u128 m = static_cast<u128>(g.next()) * n;
  std::uint64_t l = static_cast<std::uint64_t>(m);
  if (l < n) {
    std::uint64_t t = (0 - n) % n;  // (2^64 - n) mod n
    while (l < t) {
      m = static_cast<u128>(g.next()) * n;
      l = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

}  // namespace pelmora
