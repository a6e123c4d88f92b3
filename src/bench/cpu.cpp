// OpenSSL 3 marks the low-level digest calls deprecated, but they are the only way to
// hash without the EVP layer allocating a fresh context on every initialisation; the
// block function underneath is the same one EVP uses.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "bench/cpu.hpp"

#include <openssl/sha.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/pcg.hpp"
#include "base/text.hpp"

namespace pelmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Written once per SHA-256 test so that the hashing is never dead work.
std::array<unsigned char, SHA256_DIGEST_LENGTH> shaSink;

constexpr auto kFlateBudget = std::chrono::seconds(4);
constexpr auto kShaBudget = std::chrono::seconds(3);
constexpr int kMinSamples = 3;
constexpr int kShaRounds = 8;
// Where each compressor's output goes before it is dropped.
constexpr std::size_t kSinkSize = 256 * 1024;

// One raw DEFLATE compressor at level 1. The stream must not move once initialised:
// zlib keeps a pointer back to it.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

}  // namespace

std::vector<std::uint8_t> corpus(std::size_t size) {
  Pcg rng(1, 2);
  constexpr int kWords = 512;
  std::array<std::string, kWords> words;
  for (auto& w : words) {
    std::size_t len = rng.bounded(8) + 3;
    w.resize(len);
    for (auto& c : w) c = static_cast<char>('a' + rng.bounded(26));
  }
  std::vector<std::uint8_t> out;
  // The longest step adds a random byte, a 10-letter word and a space.
  out.reserve(size + 12);
  while (out.size() < size) {
    if (rng.bounded(16) == 0) out.push_back(static_cast<std::uint8_t>(rng.bounded(256)));
    const std::string& w = words[rng.bounded(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

pelmora::Result<std::chrono::nanoseconds> parallel(int n, const std::function<void(int)>& f) {
  // go: 0 waiting, 1 released, -1 abandoned because a thread could not be started.
  std::atomic<int> go{0};
  std::atomic<int> remaining{n};
  std::atomic<int> finished{0};
  Clock::time_point end{};  // written by the last worker before `finished` is set
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(n));

  auto worker = [&](int i) {
    go.wait(0, std::memory_order_acquire);
    if (go.load(std::memory_order_acquire) < 0) return;
    f(i);
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      end = Clock::now();
      finished.store(1, std::memory_order_release);
      finished.notify_one();
    }
    // After the timing, and before the caller's join returns.
    noteThreadTime();
  };

  std::string startError;
  for (int i = 0; i < n; ++i) {
    try {
      workers.emplace_back(worker, i);
    } catch (const std::system_error& e) {
      startError = errnoText(e.code().value());
      break;
    }
  }
  if (!startError.empty()) {
    go.store(-1, std::memory_order_release);
    go.notify_all();
    for (auto& t : workers) t.join();
    return fail(format("cannot start worker thread: %s", startError.c_str()));
  }

  auto start = Clock::now();
  go.store(1, std::memory_order_release);
  go.notify_all();
  finished.wait(0, std::memory_order_acquire);
  for (auto& t : workers) t.join();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
}

pelmora::Result<Samples> sampleWorkers(const Context& ctx, const Options& opt, int threads,
                                       std::chrono::nanoseconds budget, std::uint64_t bytes,
                                       const std::function<void(int)>& work) {
  if (threads > 1) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (auto warm = parallel(threads, work); !warm) return std::unexpected(warm.error());
  }
  return sampleWatched(ctx, opt, TestKind::processor, threads, budget, kMinSamples, [&]() -> pelmora::Result<double> {
    auto t = parallel(threads, work);
    if (!t) return std::unexpected(t.error());
    return mibPerSec(bytes, *t);
  });
}

pelmora::Result<Samples> flateBench(const Context& ctx, int threads, const Options& opt) {
  const std::vector<std::uint8_t> data = corpus(kCorpusSize);
  const auto n = static_cast<std::size_t>(threads);
  auto deflaters = std::make_unique<Deflater[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    int rc = deflateInit2(&deflaters[i].zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(format("deflate: cannot create a compressor (zlib error %d)", rc));
    deflaters[i].ready = true;
  }
  auto sinks = std::make_unique_for_overwrite<unsigned char[]>(n * kSinkSize);
  // Set by a worker whose stream failed; checked after sampling.
  auto failed = std::make_unique<std::atomic<int>[]>(n);

  auto work = [&](int i) {
    z_stream& z = deflaters[static_cast<std::size_t>(i)].zs;
    unsigned char* sink = sinks.get() + static_cast<std::size_t>(i) * kSinkSize;
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z.next_out = sink;
      z.avail_out = static_cast<uInt>(kSinkSize);
      int rc = deflate(&z, Z_FINISH);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) {
        failed[static_cast<std::size_t>(i)].store(rc, std::memory_order_relaxed);
        break;
      }
    }
  };
  const std::uint64_t bytes = static_cast<std::uint64_t>(data.size()) * n;
  auto samples = sampleWorkers(ctx, opt, threads, kFlateBudget, bytes, work);
  if (!samples) return std::unexpected(samples.error());
  for (std::size_t i = 0; i < n; ++i)
    if (int rc = failed[i].load(); rc != 0) return fail(format("deflate failed (zlib error %d)", rc));
  return samples;
}

pelmora::Result<Samples> shaBench(const Context& ctx, int threads, const Options& opt) {
  const std::vector<std::uint8_t> data = corpus(kCorpusSize);
  const auto n = static_cast<std::size_t>(threads);
  struct Slot {
    SHA256_CTX state;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  };
  auto slots = std::make_unique<Slot[]>(n);

  auto work = [&](int i) {
    Slot& s = slots[static_cast<std::size_t>(i)];
    for (int r = 0; r < kShaRounds; ++r) {
      SHA256_Init(&s.state);
      SHA256_Update(&s.state, data.data(), data.size());
      SHA256_Final(s.digest.data(), &s.state);
    }
  };
  const std::uint64_t bytes = static_cast<std::uint64_t>(kShaRounds) * data.size() * n;
  auto samples = sampleWorkers(ctx, opt, threads, kShaBudget, bytes, work);
  if (!samples) return std::unexpected(samples.error());
  shaSink = slots[0].digest;
  return samples;
}

}  // namespace pelmora::bench
