#include "bench/cpu.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"

namespace pelmora::bench {
namespace {

std::string sha256Hex(const std::vector<std::uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return hexString(md, len);
}

TEST(Corpus, FullSizeBeginsWithTheKnownBytes) {
  auto c = corpus(kCorpusSize);
  ASSERT_EQ(c.size(), 4194304u);
  const std::string want = std::string("zxdpvz \xE7wwejmdp rnxk jiyjc blqsiemhrg mer ");
  EXPECT_EQ(std::string(c.begin(), c.begin() + static_cast<long>(want.size())), want);
}

// The whole corpus, pinned by its digest as computed by an independent implementation
// of the generator and word rules: every machine must hash and compress these bytes.
TEST(Corpus, FullSizeDigestIsStable) {
  EXPECT_EQ(sha256Hex(corpus(kCorpusSize)), "338235b522c4b68b37171f12a35a22ee489ca81feb4d30bf237045b997ae12e5");
}

TEST(Corpus, ShortSizesArePrefixesOfTheSameStream) {
  auto full = corpus(kCorpusSize);
  for (std::size_t n : {0u, 1u, 10u, 11u, 4096u, 1000001u}) {
    auto c = corpus(n);
    ASSERT_EQ(c.size(), n);
    EXPECT_TRUE(std::equal(c.begin(), c.end(), full.begin())) << "size " << n;
  }
  auto ten = corpus(10);
  EXPECT_EQ(std::string(ten.begin(), ten.end()), std::string("zxdpvz \xE7ww"));
}

TEST(Corpus, SameOnEveryCall) { EXPECT_EQ(corpus(kCorpusSize), corpus(kCorpusSize)); }

// Words have 3 to 10 letters; a random byte that happens to be a letter joins the word
// after it, so a run of letters has 3 to 11 of them. Other bytes are spaces or the
// inserted random bytes, about one word in sixteen.
TEST(Corpus, WordsAndInsertedBytes) {
  auto c = corpus(kCorpusSize);
  std::size_t run = 0, words = 0, other = 0;
  std::set<std::string> distinct;
  std::string cur;
  for (std::size_t i = 0; i < c.size(); ++i) {
    unsigned char b = c[i];
    if (b >= 'a' && b <= 'z') {
      ++run;
      cur += static_cast<char>(b);
      continue;
    }
    if (run > 0) {
      EXPECT_GE(run, 3u) << "at " << i;
      EXPECT_LE(run, 11u) << "at " << i;
      ++words;
      if (run <= 10) distinct.insert(cur);
    }
    run = 0;
    cur.clear();
    if (b != ' ') ++other;
  }
  EXPECT_GT(words, 400000u);
  EXPECT_GT(other, words / 40);
  EXPECT_LT(other, words / 10);
  EXPECT_LE(distinct.size(), 512u + 512u * 26u);
}

TEST(Parallel, RunsEveryIndexOnItsOwnThread) {
  for (int n : {1, 2, 5}) {
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(n));
    std::vector<std::thread::id> ids(static_cast<std::size_t>(n));
    auto t = parallel(n, [&](int i) {
      calls[static_cast<std::size_t>(i)].fetch_add(1);
      ids[static_cast<std::size_t>(i)] = std::this_thread::get_id();
    });
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(t->count(), 0);
    std::set<std::thread::id> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
    for (auto& c : calls) EXPECT_EQ(c.load(), 1);
  }
}

struct BenchCase {
  const char* name;
  pelmora::Result<Samples> (*fn)(const Context&, int, const Options&);
  int threads;
};

class CPUBench : public ::testing::TestWithParam<BenchCase> {};

// An all-threads test starts sampling only after every worker ran the workload once,
// untimed, so that processors that idled during the one-thread test before it are up
// to speed; a one-thread test follows the corpus build on a busy processor and starts
// at once.
TEST(SampleWorkers, AllThreadsWarmUpOnEveryWorkerFirst) {
  for (int threads : {1, 3}) {
    std::atomic<int> calls{0};
    std::set<int> ran;
    std::mutex m;
    Options opt;
    std::vector<int> callsAtSample;
    opt.Sampled = [&](double) { callsAtSample.push_back(calls.load()); };
    auto s = sampleWorkers(Context::background(), opt, threads, std::chrono::milliseconds(1), 1 << 20, [&](int i) {
      std::lock_guard lock(m);
      ran.insert(i);
      calls.fetch_add(1);
    });
    ASSERT_TRUE(s) << threads;
    ASSERT_GE(s->values.size(), 3u);
    EXPECT_EQ(s->threads, threads);
    const int warmUp = threads > 1 ? threads : 0;
    ASSERT_FALSE(callsAtSample.empty());
    EXPECT_EQ(callsAtSample.front(), warmUp + threads) << threads;
    EXPECT_EQ(calls.load(), warmUp + threads * static_cast<int>(s->values.size())) << threads;
    EXPECT_EQ(static_cast<int>(ran.size()), threads);
  }
}

TEST_P(CPUBench, ReportsItsThreadsAndAtLeastThreeSamples) {
  const BenchCase& c = GetParam();
  auto out = c.fn(Context::background(), c.threads, Options{});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->threads, c.threads);
  EXPECT_GE(out->values.size(), 3u);
  EXPECT_LE(out->values.size(), 30u);
  for (double v : out->values) EXPECT_GT(v, 0);
}

TEST_P(CPUBench, CancelledContextGivesTheCancellationAndNoSamples) {
  const BenchCase& c = GetParam();
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto out = c.fn(ctx, c.threads, Options{});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(ErrorKind::Canceled));
}

INSTANTIATE_TEST_SUITE_P(All, CPUBench,
                         ::testing::Values(BenchCase{"flate1", flateBench, 1}, BenchCase{"flate2", flateBench, 2},
                                           BenchCase{"sha1", shaBench, 1}, BenchCase{"sha3", shaBench, 3}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pelmora::bench
