// What the graphics tests compute and move, how a device proves it got the right
// output, and the one test procedure every compute back end follows for each test:
// warm-up, three timed samples, proof check, result, plausibility check.
//
// A back end supplies, per test, an operation that runs the workload once and waits for
// it to finish, and an operation that reads the output back and returns its proof.
// Everything else lives here, so that OpenCL and Vulkan measure the same way.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bench/gpu/graphics.hpp"
#include "bench/runner.hpp"
#include "result/catalogue.hpp"
#include "result/gpu_proof.hpp"
#include "result/records.hpp"

namespace pelmora::bench {

// Size of the reference pattern and of each device buffer.
inline constexpr std::size_t kGraphicsBufferBytes = 33554432;
// Work items of the compute kernels, and so 32-bit floats of their output.
inline constexpr std::size_t kGraphicsItems = 65536;
// Untimed runs before the samples, at least this long.
inline constexpr std::chrono::nanoseconds kGraphicsWarmUp = std::chrono::seconds(1);
inline constexpr int kGraphicsSamples = 3;

// Work per run: operations for the compute tests (a fused multiply-add counts two),
// bytes for the transfers (the device copy counts read plus written).
inline constexpr double kFP32Work = 268435456.0;   // 65536 items x 1024 x 2 FMAs x 2
inline constexpr double kFP16Work = 134217728.0;   // 65536 items x 1024 x 1 FMA x 2
inline constexpr double kUploadWork = 33554432.0;  // 32 MiB from host to device
inline constexpr double kMemBWWork = 67108864.0;   // 32 MiB read plus 32 MiB written

// The OpenCL kernel sources, byte for byte (282 and 279 bytes).
extern const std::string_view kOpenCLFP32Source;  // kernel "measure"
extern const std::string_view kOpenCLFP16Source;  // kernel "measure_fp16"

// The reference pattern: byte k is the low 8 bits of k ^ (k >> 7) ^ (k >> 17).
std::vector<std::uint8_t> graphicsInput();
// The same pattern written into out (for example a mapped staging buffer); out[k] holds
// byte k of the pattern.
void fillGraphicsInput(std::span<std::uint8_t> out);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string checksum(std::span<const std::uint8_t> data);

// The FP32 kernel's exact result for index i lies at fp32Expected()[i % 256]: each step
// a fused multiply-add rounded once to a 32-bit float.
const std::array<float, 256>& fp32Expected();

// Proofs of the compute outputs; the empty text when any element is NaN or off its
// expected value by more than the tolerance (0.001 for FP32, 0.5 for FP16).
std::string fp32Proof(std::span<const float> out);
std::string fp16Proof(std::span<const float> out);

// One test of one device.
struct GPUTest {
  std::string id;
  double work = 0;
  bool optional = false;
  // Runs the workload once and waits for it to finish; 0 is success, anything else is
  // the runtime's status code.
  std::function<std::int32_t()> call;
  // Reads the output back and returns its proof; empty when the read or the output
  // failed.
  std::function<std::string()> check;
};

// A back end's two operations for one test.
struct GPUOps {
  std::function<std::int32_t()> call;
  std::function<std::string()> check;
};

// The tests of one device in the order it runs them: FP32, FP16 (only when the back end
// prepared its kernel), upload, then memory bandwidth (which copies what the upload
// left in the source buffer).
std::vector<GPUTest> graphicsTestList(GPUOps fp32, std::optional<GPUOps> fp16, GPUOps upload, GPUOps membw);

// The back end's error for a failed run: OpenCL "<id> (OpenCL status <n>)", Vulkan
// likewise.
using GraphicsStatusError = std::function<Error(std::string_view id, std::int32_t status)>;

// Runs the tests of one device. Each result carries device (the inventory index) and its
// proof. A failing optional test is dropped silently; any other failure discards the
// device's results and returns the error. warmUp is the least untimed warm-up per test.
Result<std::vector<result::Result>> runGraphicsTests(const Context& ctx, const std::vector<GPUTest>& tests, int device,
                                                     const GraphicsOptions& opts,
                                                     const GraphicsStatusError& statusError,
                                                     std::chrono::nanoseconds warmUp = kGraphicsWarmUp);

// The same with an explicit clock (now() returns a steady_clock::time_point), so tests
// can drive time and check the arithmetic.
template <class Now>
Result<std::vector<result::Result>> runGraphicsTestsWithClock(const Context& ctx, const std::vector<GPUTest>& tests,
                                                              int device, const GraphicsOptions& opts,
                                                              const GraphicsStatusError& statusError,
                                                              std::chrono::nanoseconds warmUp, Now&& now) {
  std::vector<result::Result> out;
  out.reserve(tests.size());
  for (const GPUTest& t : tests) {
    auto found = result::MustLookup(t.id);
    if (!found) return std::unexpected(found.error());
    const result::TestInfo& row = **found;
    if (opts.Progress) opts.Progress(row);
    const auto start = now();

    // Untimed warm-up, at least one run. A failed run drops an optional test and fails
    // the device otherwise.
    bool skip = false;
    do {
      if (auto e = ctx.err()) return std::unexpected(*e);
      if (const std::int32_t status = t.call(); status != 0) {
        if (t.optional) {
          skip = true;
          break;
        }
        return std::unexpected(statusError(t.id, status));
      }
    } while (now() - start < warmUp);
    if (skip) continue;

    std::vector<double> samples;
    samples.reserve(kGraphicsSamples);
    for (int s = 0; s < kGraphicsSamples; ++s) {
      if (auto e = ctx.err()) return std::unexpected(*e);
      const auto t0 = now();
      const std::int32_t status = t.call();
      const auto t1 = now();
      if (status != 0) {
        if (t.optional) {
          skip = true;
          break;
        }
        return std::unexpected(statusError(t.id, status));
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
      const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
      samples.push_back(t.work / secs / 1e9);
    }
    if (skip) continue;

    std::string proof = t.check();
    if (proof.empty() || proof != result::GPUProof(t.id)) {
      if (t.optional) continue;
      return fail(t.id + ": reference output did not match");
    }

    SampleSet set{std::move(samples), 1, std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start)};
    result::Result r = set.result(row);
    // A NaN value (which no comparison catches) is as implausible as one outside the range.
    if (!(r.Value >= row.Min && r.Value <= row.Max)) {
      if (t.optional) continue;
      return fail(t.id + ": measurement outside supported range");
    }
    r.Device = device;
    r.Proof = std::move(proof);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace pelmora::bench
