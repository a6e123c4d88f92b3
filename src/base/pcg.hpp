// PCG random generator with a 128-bit linear congruential state and the DXSM output
// permutation, plus an unbiased bounded draw. The exact sequence of values is part of
// the benchmarks' definition: the corpus and the latency chain must be identical on
// every machine, so neither the step nor the draw may ever change.
#pragma once

#include <cstdint>

#include "base/bounded.hpp"

namespace pelmora {

class Pcg {
 public:
  Pcg(std::uint64_t hi, std::uint64_t lo) { seed(hi, lo); }

  void seed(std::uint64_t hi, std::uint64_t lo) { s_ = (static_cast<u128>(hi) << 64) | lo; }

  // The next 64-bit value: advance the state, then permute its two halves.
  std::uint64_t next() {
    s_ = s_ * kMul + kInc;
    std::uint64_t hi = static_cast<std::uint64_t>(s_ >> 64);
    std::uint64_t lo = static_cast<std::uint64_t>(s_);
    hi ^= hi >> 32;
    hi *= 0xDA942042E4DD58B5ull;
    hi ^= hi >> 48;
    return hi * (lo | 1);
  }

  // A value uniformly drawn from [0, n); n must be at least 1.
  std::uint64_t bounded(std::uint64_t n) { return boundedDraw(*this, n); }

 private:
  __extension__ typedef unsigned __int128 u128;
  static constexpr u128 kMul = (static_cast<u128>(0x2360ED051FC65DA4ull) << 64) | 0x4385DF649FCCF645ull;
  static constexpr u128 kInc = (static_cast<u128>(0x5851F42D4C957F2Dull) << 64) | 0x14057B7EF767814Full;
  u128 s_ = 0;
};

}  // namespace pelmora
