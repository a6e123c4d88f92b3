/*
 * Checks the graphics benchmark's reference data and its test procedure without a device. The
 * first half recomputes the kernels' outputs and the upload pattern, hashes them and compares the
 * digests with the stored proofs, then disturbs single elements to find where the proof functions
 * stop accepting an output. The second half feeds fake run and check callbacks to
 * runGraphicsTestsWithClock. Those callbacks advance a simulated clock and log their calls, so
 * durations, rates and call order come out as exact numbers without waiting.
 */
#include "bench/gpu/reference.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "graphics_support.hpp"

using namespace pelmora;
using namespace pelmora::bench;

namespace {

std::string evpSha256(const std::vector<std::uint8_t>& data) { return pelmora::testing::sha256Hex(data); }

// The FP32 kernel's values computed a second way: each step's exact a*c+d formed in
// long double (64-bit significand: the 48-bit product plus the small addend fit without
// rounding), then rounded once to a 32-bit float.
std::array<float, 256> independentFP32() {
  std::array<float, 256> v{};
  // The constants are rounded to float before they are widened. Writing 0.999L would give a
  // different multiplier with more than 24 significant bits, and the products would no longer fit
  // exactly.
  const long double c1 = 0.999f, c2 = 0.997f;
  for (int r = 0; r < 256; ++r) {
    // Both starting values are exact: r / 32 runs from 0 to 7.96875, and adding 1 loses no bits.
    float a = static_cast<float>(r) * 0.03125f;
    float b = a + 1.0f;
    for (int j = 0; j < 1024; ++j) {
      a = static_cast<float>(static_cast<long double>(a) * c1 + 0.125L);
      b = static_cast<float>(static_cast<long double>(b) * c2 + 0.25L);
    }
    v[static_cast<std::size_t>(r)] = a + b;
  }
  return v;
}

// The 256 values repeat through the whole output, so elements i and i + 256 are equal. The
// tolerance test alters one element of a fresh copy for each case.
std::vector<float> goodFP32() {
  auto e = independentFP32();
  std::vector<float> out(kGraphicsItems);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = e[i % 256];
  return out;
}

// Half precision has a spacing of 1 between 1024 and 2048, so the values 1024 to 1279 are all
// representable. Their low bytes are 0 to 255, because 1024 is a multiple of 256.
std::vector<float> goodFP16() {
  std::vector<float> out(kGraphicsItems);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 256 + 1024);
  return out;
}

}  // namespace

TEST(GraphicsReference, KernelSourcesAreExact) {
  // The lengths catch an added or removed character, whitespace included, so an edit to a kernel
  // that changes its size must be matched here.
  EXPECT_EQ(kOpenCLFP32Source.size(), 282u);
  EXPECT_EQ(kOpenCLFP16Source.size(), 279u);
  for (auto src : {kOpenCLFP32Source, kOpenCLFP16Source}) {
    EXPECT_EQ(src.front(), '\n');
    EXPECT_EQ(src.back(), '\n');
  }
  EXPECT_NE(kOpenCLFP32Source.find("__kernel void measure(__global float *out) {"), std::string_view::npos);
  EXPECT_NE(kOpenCLFP16Source.find("#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n__kernel void measure_fp16("),
            std::string_view::npos);
}

TEST(GraphicsReference, PatternStartsAsDefined) {
  auto p = graphicsInput();
  ASSERT_EQ(p.size(), 33554432u);
  // Below 128 both shifted terms are zero and the byte equals its index. At 128 the second term
  // becomes 1, giving 128 ^ 1 = 129.
  for (int k = 0; k < 128; ++k) EXPECT_EQ(p[static_cast<std::size_t>(k)], k) << k;
  EXPECT_EQ(p[128], 129);
  // Past 2^17 the third term shows: k = 131072 gives 131072 ^ 1024 ^ 1, low byte 1.
  EXPECT_EQ(p[131072], 1);
  // The last index is 2^25 - 1. All three terms have the low byte 255, and 255 ^ 255 ^ 255 = 255.
  EXPECT_EQ(p[33554431], static_cast<std::uint8_t>(33554431u ^ (33554431u >> 7) ^ (33554431u >> 17)));
}

TEST(GraphicsReference, ExpectedFP32MatchesIndependentComputation) {
  auto mine = fp32Expected();
  auto other = independentFP32();
  float lo = 1e9f, hi = 0;
  for (std::size_t r = 0; r < 256; ++r) {
    // Compared for exact equality: with one rounding per step there is a single right answer, so
    // even a last-bit difference is an error.
    EXPECT_EQ(mine[r], other[r]) << r;
    lo = std::min(lo, mine[r]);
    hi = std::max(hi, mine[r]);
  }
  // a tends to 0.125 / 0.001 = 125 and b to 0.25 / 0.003 = 83.3. After 1024 steps about 0.359 and
  // 0.046 of their starting distances remain, so row 0 gives roughly 80.1 + 79.5 and row 255
  // roughly 83.0 + 79.9.
  EXPECT_NEAR(lo, 159.66, 0.01);
  EXPECT_NEAR(hi, 162.89, 0.01);
}

TEST(GraphicsReference, StoredProofsFollowFromTheirDefinitions) {
  auto e = independentFP32();
  std::vector<std::uint8_t> fp32(kGraphicsItems), fp16(kGraphicsItems);
  for (std::size_t i = 0; i < kGraphicsItems; ++i) {
    // The proof covers one rounded byte per element, 159.66 becoming 160 and 162.89 becoming 163,
    // so tiny differences that round to the same integer leave the digest unchanged.
    fp32[i] = static_cast<std::uint8_t>(static_cast<long>(std::round(static_cast<double>(e[i % 256]))) & 0xff);
    fp16[i] = static_cast<std::uint8_t>(i % 256);
  }
  std::vector<std::uint8_t> pattern(33554432);
  // The formula is written out again instead of calling graphicsInput, so the stored digest and
  // the generator are checked separately.
  for (std::size_t k = 0; k < pattern.size(); ++k) pattern[k] = static_cast<std::uint8_t>(k ^ (k >> 7) ^ (k >> 17));

  EXPECT_EQ(result::GPUProof("gpu.fp32/v1"), evpSha256(fp32));
  EXPECT_EQ(result::GPUProof("gpu.fp16/v1"), evpSha256(fp16));
  EXPECT_EQ(result::GPUProof("gpu.upload/v1"), evpSha256(pattern));
  EXPECT_EQ(result::GPUProof("gpu.membw/v1"), evpSha256(pattern));
  // An id without a stored proof gives an empty string, not an error.
  EXPECT_EQ(result::GPUProof("gpu.other/v1"), "");
  EXPECT_EQ(result::GPUProof(""), "");
  EXPECT_EQ(checksum(graphicsInput()), evpSha256(pattern));
  EXPECT_EQ(checksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GraphicsReference, FP32ProofToleranceAndRounding) {
  const std::string want = result::GPUProof("gpu.fp32/v1");
  auto exp = independentFP32();
  // The expected value nearest to a half: an error under the tolerance that carries it
  // across the half changes its rounded byte.
  std::size_t nearHalf = 0;
  // Starts above 0.5, the largest possible distance, so row 0 is taken first and later rows must
  // be nearer.
  double best = 1;
  for (std::size_t r = 0; r < 256; ++r) {
    double frac = exp[r] - std::floor(exp[r]);
    if (std::fabs(frac - 0.5) < best) best = std::fabs(frac - 0.5), nearHalf = r;
  }
  // Without a value this close to a half, the last case below could not cross it with a shift
  // under the tolerance.
  ASSERT_LT(best, 0.0009);
  // The sign depends on the side: 0.4995 + 0.0009 = 0.5004 now rounds up, and 0.5005 - 0.0009 =
  // 0.4996 now rounds down.
  const double towardHalf = (exp[nearHalf] - std::floor(exp[nearHalf]) < 0.5) ? 0.0009 : -0.0009;
  const std::size_t farIdx = nearHalf == 0 ? 1 : 0;  // a value well away from a half
  ASSERT_GT(std::fabs(exp[farIdx] - std::floor(exp[farIdx]) - 0.5), 0.01);

  // The deltas bracket the tolerance: 0.0009 must pass and 0.002 must fail. The indexes fall in
  // different repetitions of the 256 values, 777 being row 9 and 65535 the last element.
  struct Case {
    const char* name;
    std::size_t index;
    double delta;
    bool nan;
    const char* want;  // "same", "empty" or "different"
  } cases[] = {
      {"exact", 0, 0, false, "same"},
      {"one element +0.002", 777, 0.002, false, "empty"},
      {"one element -0.002", 65535, -0.002, false, "empty"},
      {"NaN", 4242, 0, true, "empty"},
      {"under tolerance, same integer", farIdx + 256, 0.0009, false, "same"},
      {"under tolerance, across a half", nearHalf + 512, towardHalf, false, "different"},
  };
  for (const auto& c : cases) {
    auto out = goodFP32();
    if (c.nan)
      out[c.index] = std::numeric_limits<float>::quiet_NaN();
    else
      out[c.index] = static_cast<float>(out[c.index] + c.delta);
    std::string got = fp32Proof(out);
    if (std::string_view(c.want) == "same") {
      EXPECT_EQ(got, want) << c.name;
    }
    if (std::string_view(c.want) == "empty") {
      EXPECT_EQ(got, "") << c.name;
    }
    if (std::string_view(c.want) == "different") {
      // An output within tolerance still gets the digest of its own rounded bytes. A non-empty
      // proof is therefore no match by itself; it has to be compared with the stored one.
      EXPECT_NE(got, want) << c.name;
      EXPECT_FALSE(got.empty()) << c.name;
    }
  }
  // The temporary vector lives until the end of the full expression, so the span stays valid
  // during the call. A short output must not match, although its values are right.
  EXPECT_NE(fp32Proof(std::span<const float>(goodFP32()).first(1000)), want);
}

TEST(GraphicsReference, FP16ProofTolerance) {
  const std::string want = result::GPUProof("gpu.fp16/v1");
  // Element 300 is row 44, expected 1068: 1068.4 still rounds to it, while 1068.6 rounds to 1069
  // and must give an empty proof.
  struct Case {
    const char* name;
    std::size_t index;
    float delta;
    bool nan;
    bool same;
  } cases[] = {
      {"exact", 0, 0, false, true},
      {"+0.4 still the same", 300, 0.4f, false, true},
      {"+0.6 fails", 300, 0.6f, false, false},
      {"-0.6 fails", 65535, -0.6f, false, false},
      {"NaN fails", 9, 0, true, false},
  };
  for (const auto& c : cases) {
    auto out = goodFP16();
    if (c.nan)
      out[c.index] = std::numeric_limits<float>::quiet_NaN();
    else
      out[c.index] += c.delta;
    EXPECT_EQ(fp16Proof(out), c.same ? want : "") << c.name;
  }
}

// ---- the test procedure, driven by a clock that only the fake runs move ----

namespace {

using Clock = std::chrono::steady_clock;

// The callbacks from ops capture this, so the object must stay in place while they are in use. A
// run advances t and a check does not, so checking adds nothing to the measured time.
struct FakeDevice {
  Clock::time_point t{};
  std::vector<std::string> events;  // "run <id>" / "check <id>"

  struct Spec {
    std::chrono::nanoseconds duration{std::chrono::milliseconds(250)};
    int failAtRun = -1;  // 0-based run number whose status is failStatus
    std::int32_t failStatus = -5;
    std::string proof = "good";  // "good" gives the expected proof, anything else itself
    std::function<void()> onRun;
    int shortFrom = -1;  // runs from this one on take shortDuration
    std::chrono::nanoseconds shortDuration{0};
  };

  GPUOps ops(const std::string& id, Spec s) {
    // Shared ownership keeps one count even if the callback is copied; a counter held by value
    // would split between the copies.
    auto runs = std::make_shared<int>(0);
    return {[this, id, s, runs]() -> std::int32_t {
              events.push_back("run " + id);
              if (s.onRun) s.onRun();
              t += (s.shortFrom >= 0 && *runs >= s.shortFrom) ? s.shortDuration : s.duration;
              // The count rises after the comparison and spans warm-up and samples. With 250 ms
              // runs, 0 to 3 are warm-up and 4 to 6 the samples. A failing run has already used
              // its time.
              return (*runs)++ == s.failAtRun ? s.failStatus : 0;
            },
            [this, id, s] {
              events.push_back("check " + id);
              return s.proof == "good" ? result::GPUProof(id) : s.proof;
            }};
  }
};

Error statusErr(std::string_view id, std::int32_t status) {
  return Error(std::string(id) + " (OpenCL status " + std::to_string(status) + ")");
}

// The progress and clock callbacks capture this, so a Procedure must not be copied or moved once
// built.
struct Procedure {
  FakeDevice dev;
  std::vector<std::string> announced;
  GraphicsOptions opts;

  Procedure() {
    opts.Progress = [this](const result::TestInfo& row) { announced.push_back(row.ID); };
  }

  // The map is taken by value because operator[] inserts a default Spec, a healthy 250 ms device,
  // for every id the caller left out.
  Result<std::vector<result::Result>> run(const Context& ctx, std::map<std::string, FakeDevice::Spec> specs,
                                          bool withFP16 = true) {
    auto tests = graphicsTestList(dev.ops("gpu.fp32/v1", specs["gpu.fp32/v1"]),
                                  withFP16 ? std::optional(dev.ops("gpu.fp16/v1", specs["gpu.fp16/v1"])) : std::nullopt,
                                  dev.ops("gpu.upload/v1", specs["gpu.upload/v1"]),
                                  dev.ops("gpu.membw/v1", specs["gpu.membw/v1"]));
    return runGraphicsTestsWithClock(ctx, tests, 3, opts, statusErr, kGraphicsWarmUp, [this] { return dev.t; });
  }
};

std::vector<std::string> ids(const std::vector<result::Result>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Test);
  return out;
}

}  // namespace

TEST(GraphicsProcedure, MeasuresEveryTestInOrder) {
  Procedure p;
  auto got = p.run(Context::background(), {});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(ids(*got), (std::vector<std::string>{"gpu.fp32/v1", "gpu.fp16/v1", "gpu.upload/v1", "gpu.membw/v1"}));
  EXPECT_EQ(p.announced, ids(*got));
  // Every run takes 250 ms: work / 0.25 s / 1e9, rounded to four significant digits.
  const double want[] = {1.074, 0.5369, 0.1342, 0.2684};
  const char* units[] = {"GFLOPS", "GFLOPS", "GB/s", "GB/s"};
  for (std::size_t i = 0; i < got->size(); ++i) {
    const auto& r = (*got)[i];
    EXPECT_DOUBLE_EQ(r.Value, want[i]) << r.Test;
    EXPECT_EQ(r.Samples, (std::vector<double>{want[i], want[i], want[i]})) << r.Test;
    EXPECT_EQ(r.Unit, units[i]);
    EXPECT_EQ(r.Device, 3);
    EXPECT_EQ(r.Threads, 1);
    EXPECT_EQ(r.Proof, result::GPUProof(r.Test));
    // Four warm-up runs reach one second, three samples follow: 1.75 s in all.
    EXPECT_EQ(r.DurationMS, 1750) << r.Test;
  }
}

TEST(GraphicsProcedure, WarmsUpAtLeastOneSecondThenSamplesThenChecksOnce) {
  Procedure p;
  FakeDevice::Spec slow;
  slow.duration = std::chrono::milliseconds(300);
  FakeDevice::Spec long_;
  long_.duration = std::chrono::seconds(2);
  auto got = p.run(Context::background(), {{"gpu.fp32/v1", slow}, {"gpu.upload/v1", long_}}, false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> want;
  for (int i = 0; i < 4 + 3; ++i) want.push_back("run gpu.fp32/v1");  // 0.3, 0.6, 0.9, 1.2 s, then 3
  want.push_back("check gpu.fp32/v1");
  for (int i = 0; i < 1 + 3; ++i) want.push_back("run gpu.upload/v1");  // one warm-up run already exceeds 1 s
  want.push_back("check gpu.upload/v1");
  for (int i = 0; i < 4 + 3; ++i) want.push_back("run gpu.membw/v1");
  want.push_back("check gpu.membw/v1");
  EXPECT_EQ(p.dev.events, want);
  EXPECT_EQ((*got)[0].DurationMS, 2100);
  // Index 1 is the upload test because FP16 was left out: one warm-up run and three samples of 2 s
  // each.
  EXPECT_EQ((*got)[1].DurationMS, 8000);
  EXPECT_DOUBLE_EQ((*got)[1].Value, 0.01678);  // 33554432 / 2 s / 1e9
}

TEST(GraphicsProcedure, FailuresAndOptionalTest) {
  // Counts from the first warm-up run, so with 250 ms runs 5 is the second sample and 6 the last.
  auto failAt = [](int run, std::int32_t status) {
    FakeDevice::Spec s;
    s.failAtRun = run;
    s.failStatus = status;
    return s;
  };
  auto proof = [](std::string text) {
    FakeDevice::Spec s;
    s.proof = std::move(text);
    return s;
  };
  auto lasting = [](std::chrono::nanoseconds d) {
    FakeDevice::Spec s;
    s.duration = d;
    return s;
  };
  auto fastSamples = [](std::chrono::nanoseconds d) {  // after four 250 ms warm-up runs
    FakeDevice::Spec s;
    // Warm-up keeps its normal length. At 100 ns a run, reaching one second would take ten million
    // runs, each adding an event.
    s.shortFrom = 4;
    s.shortDuration = d;
    return s;
  };
  // A failing FP16 test is dropped, while a failure in another test ends the device with an error.
  // An upload of 4 s gives 0.0084 GB/s and is refused, though the 2 s upload above, at 0.01678, is
  // accepted. A valid digest belonging to another test is refused as well.
  struct Case {
    const char* name;
    std::map<std::string, FakeDevice::Spec> specs;
    std::vector<std::string> results;  // when the device succeeds
    std::string error;                 // when it fails
  } cases[] = {
      {"fp16 fails at its first warm-up run",
       {{"gpu.fp16/v1", failAt(0, -11)}},
       {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"},
       ""},
      {"fp16 fails during its samples",
       {{"gpu.fp16/v1", failAt(5, -36)}},
       {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"},
       ""},
      {"fp16 implausibly fast",
       {{"gpu.fp16/v1", fastSamples(std::chrono::nanoseconds(100))}},
       {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"},
       ""},
      {"fp16 wrong output", {{"gpu.fp16/v1", proof("")}}, {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"}, ""},
      {"fp16 implausibly slow",
       {{"gpu.fp16/v1", lasting(std::chrono::seconds(2))}},
       {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"},
       ""},
      {"fp32 wrong output", {{"gpu.fp32/v1", proof("")}}, {}, "gpu.fp32/v1: reference output did not match"},
      {"fp32 another digest",
       {{"gpu.fp32/v1", proof(result::GPUProof("gpu.fp16/v1"))}},
       {},
       "gpu.fp32/v1: reference output did not match"},
      {"upload fails during warm-up", {{"gpu.upload/v1", failAt(2, -4)}}, {}, "gpu.upload/v1 (OpenCL status -4)"},
      {"membw copy status -5", {{"gpu.membw/v1", failAt(0, -5)}}, {}, "gpu.membw/v1 (OpenCL status -5)"},
      {"membw fails in its last sample", {{"gpu.membw/v1", failAt(6, -5)}}, {}, "gpu.membw/v1 (OpenCL status -5)"},
      {"upload implausibly slow",
       {{"gpu.upload/v1", lasting(std::chrono::seconds(4))}},
       {},
       "gpu.upload/v1: measurement outside supported range"},
      {"fp32 implausibly fast",
       {{"gpu.fp32/v1", fastSamples(std::chrono::nanoseconds(100))}},
       {},
       "gpu.fp32/v1: measurement outside supported range"},
  };
  for (auto& c : cases) {
    // A new Procedure per case resets the clock, the events and the announcements.
    Procedure p;
    auto got = p.run(Context::background(), c.specs);
    if (c.error.empty()) {
      // A dropped FP16 test has been announced all the same.
      EXPECT_EQ(p.announced, (std::vector<std::string>{"gpu.fp32/v1", "gpu.fp16/v1", "gpu.upload/v1", "gpu.membw/v1"}))
          << c.name;
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(ids(*got), c.results) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(GraphicsProcedure, CancelledContextEndsTheDevice) {
  {
    Procedure p;
    auto ctx = Context::background().withCancel();
    // Cancelling before the start must prevent even the first warm-up run.
    ctx.cancel();
    auto got = p.run(ctx, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrorKind::Canceled));
    EXPECT_TRUE(p.dev.events.empty());
  }
  {
    // Cancelled while the optional test runs: that still ends the device.
    Procedure p;
    auto ctx = Context::background().withCancel();
    FakeDevice::Spec s;
    // The run that cancels still returns status 0, so the procedure has to notice the cancellation
    // from the context, not from a failed run.
    s.onRun = [&ctx] { ctx.cancel(); };
    auto got = p.run(ctx, {{"gpu.fp16/v1", s}});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrorKind::Canceled));
    // Neither a second warm-up run nor a check follows, and the FP32 result already measured is
    // not returned.
    EXPECT_EQ(p.dev.events.back(), "run gpu.fp16/v1");
  }
}
