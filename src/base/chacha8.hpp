// ChaCha8Rand: a random generator built on the ChaCha stream cipher with eight rounds.
// A 32-byte key produces sixteen ChaCha8 blocks (counters 0 to 15, zero nonce); only
// the key words are added back after the rounds, four blocks at a time are interleaved
// word by word, and the last 32 bytes of every sixteen blocks become the next key. The
// exact sequence is fixed: the disk tests' fill pattern and offsets depend on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bounded.hpp"
#include <cstring>

namespace pelmora {

class ChaCha8 {
 public:
  explicit ChaCha8(const std::array<std::uint8_t, 32>& seed) { reset(seed); }

  void reset(const std::array<std::uint8_t, 32>& seed) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | seed[static_cast<std::size_t>(i * 8 + b)];
      key_[static_cast<std::size_t>(i)] = v;
    }
    counter_ = 0;
    block();
    pos_ = 0;
    avail_ = kChunk;
    tailLen_ = 0;
  }

  // The next 64-bit value.
  std::uint64_t next() {
    if (pos_ >= avail_) refill();
    return buf_[pos_++];
  }

  // A value uniformly drawn from [0, n); n must be at least 1.
  std::uint64_t bounded(std::uint64_t n) { return boundedDraw(*this, n); }

  // Fills p with the generator's output as little-endian 64-bit values. A read that
  // ends inside a value keeps the value's remaining bytes for the next read.
  void read(void* p, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(p);
    if (tailLen_ > 0) {
      std::size_t k = n < tailLen_ ? n : tailLen_;
      std::memcpy(out, tail_ + (8 - tailLen_), k);
      tailLen_ -= k;
      out += k;
      n -= k;
    }
    while (n >= 8) {
      putLE(out, next());
      out += 8;
      n -= 8;
    }
    if (n > 0) {
      putLE(tail_, next());
      std::memcpy(out, tail_, n);
      tailLen_ = 8 - n;
    }
  }

 private:
  __extension__ typedef unsigned __int128 u128;
  static constexpr std::uint32_t kCounterStep = 4;  // four blocks per call
  static constexpr std::uint32_t kCounterEnd = 16;  // rekey after sixteen blocks
  static constexpr std::size_t kChunk = 32;         // 64-bit values per four blocks
  static constexpr std::size_t kRekey = 4;          // values that become the next key

  static void putLE(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  static std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

  static void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    // clang-format off: one line per step of the quarter round, as the cipher is written.
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
    // clang-format on
  }

  void refill() {
    counter_ += kCounterStep;
    if (counter_ == kCounterEnd) {
      // The last values of the previous sixteen blocks are the new key; they were
      // never handed out.
      for (std::size_t i = 0; i < kRekey; ++i) key_[i] = buf_[kChunk - kRekey + i];
      counter_ = 0;
    }
    block();
    pos_ = 0;
    avail_ = counter_ == kCounterEnd - kCounterStep ? kChunk - kRekey : kChunk;
  }

  // Four ChaCha8 blocks with counters counter_ .. counter_+3, word i of block b stored
  // at 32-bit position i*4+b of the buffer.
  void block() {
    std::uint32_t k[8];
    for (int i = 0; i < 4; ++i) {
      k[2 * i] = static_cast<std::uint32_t>(key_[static_cast<std::size_t>(i)]);
      k[2 * i + 1] = static_cast<std::uint32_t>(key_[static_cast<std::size_t>(i)] >> 32);
    }
    std::uint32_t words[16][4];
    for (std::uint32_t b = 0; b < 4; ++b) {
      std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, k[0],         k[1], k[2], k[3],
                             k[4],       k[5],       k[6],       k[7],       counter_ + b, 0,    0,    0};
      for (int r = 0; r < 4; ++r) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
      }
      for (int i = 4; i < 12; ++i) x[i] += k[i - 4];
      for (int i = 0; i < 16; ++i) words[i][b] = x[i];
    }
    const std::uint32_t* flat = &words[0][0];
    for (std::size_t i = 0; i < kChunk; ++i)
      buf_[i] = static_cast<std::uint64_t>(flat[2 * i]) | (static_cast<std::uint64_t>(flat[2 * i + 1]) << 32);
  }

  std::uint64_t key_[4] = {};
  std::uint64_t buf_[kChunk] = {};
  std::uint32_t counter_ = 0;
  std::size_t pos_ = 0, avail_ = 0;
  std::uint8_t tail_[8] = {};
  std::size_t tailLen_ = 0;
};

}  // namespace pelmora
