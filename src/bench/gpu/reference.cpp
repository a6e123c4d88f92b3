#include "bench/gpu/reference.hpp"

#include <openssl/sha.h>

#include "base/text.hpp"

#include <cmath>

namespace pelmora::bench {

// The kernel sources, compiled in from measure_fp32.cl and measure_fp16.cl.
extern const unsigned char kOpenCLFP32Text[];
extern const std::size_t kOpenCLFP32TextSize;
extern const unsigned char kOpenCLFP16Text[];
extern const std::size_t kOpenCLFP16TextSize;

const std::string_view kOpenCLFP32Source(reinterpret_cast<const char*>(kOpenCLFP32Text), kOpenCLFP32TextSize);
const std::string_view kOpenCLFP16Source(reinterpret_cast<const char*>(kOpenCLFP16Text), kOpenCLFP16TextSize);

void fillGraphicsInput(std::span<std::uint8_t> out) {
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::uint64_t v = k;
    out[k] = static_cast<std::uint8_t>(v ^ (v >> 7) ^ (v >> 17));
  }
}

std::vector<std::uint8_t> graphicsInput() {
  std::vector<std::uint8_t> buf(kGraphicsBufferBytes);
  fillGraphicsInput(buf);
  return buf;
}

std::string checksum(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return hexString(digest, SHA256_DIGEST_LENGTH);
}

const std::array<float, 256>& fp32Expected() {
  static const std::array<float, 256> values = [] {
    std::array<float, 256> v{};
    for (int r = 0; r < 256; ++r) {
      float a = static_cast<float>(r) * 0.03125f;
      float b = a + 1.0f;
      for (int j = 0; j < 1024; ++j) {
        // std::fmaf rounds the exact a*c+d once, as the kernel's fma does.
        a = std::fmaf(a, 0.999f, 0.125f);
        b = std::fmaf(b, 0.997f, 0.25f);
      }
      v[static_cast<std::size_t>(r)] = a + b;
    }
    return v;
  }();
  return values;
}

std::string fp32Proof(std::span<const float> out) {
  const auto& expected = fp32Expected();
  std::vector<std::uint8_t> bytes(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float v = out[i];
    if (std::isnan(v)) return {};
    const float diff = v - expected[i % 256];
    if (std::fabs(diff) > 0.001f) return {};
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(std::lround(v)) & 0xff);
  }
  return checksum(bytes);
}

std::string fp16Proof(std::span<const float> out) {
  std::vector<std::uint8_t> bytes(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float v = out[i];
    if (std::isnan(v)) return {};
    const double expected = static_cast<double>(i % 256) + 1024.0;
    if (std::fabs(static_cast<double>(v) - expected) > 0.5) return {};
    bytes[i] = static_cast<std::uint8_t>(i % 256);
  }
  return checksum(bytes);
}

std::vector<GPUTest> graphicsTestList(GPUOps fp32, std::optional<GPUOps> fp16, GPUOps upload, GPUOps membw) {
  std::vector<GPUTest> tests;
  tests.push_back({"gpu.fp32/v1", kFP32Work, false, std::move(fp32.call), std::move(fp32.check)});
  if (fp16) tests.push_back({"gpu.fp16/v1", kFP16Work, true, std::move(fp16->call), std::move(fp16->check)});
  tests.push_back({"gpu.upload/v1", kUploadWork, false, std::move(upload.call), std::move(upload.check)});
  tests.push_back({"gpu.membw/v1", kMemBWWork, false, std::move(membw.call), std::move(membw.check)});
  return tests;
}

Result<std::vector<result::Result>> runGraphicsTests(const Context& ctx, const std::vector<GPUTest>& tests, int device,
                                                     const GraphicsOptions& opts,
                                                     const GraphicsStatusError& statusError,
                                                     std::chrono::nanoseconds warmUp) {
  return runGraphicsTestsWithClock(ctx, tests, device, opts, statusError, warmUp,
                                   [] { return std::chrono::steady_clock::now(); });
}

}  // namespace pelmora::bench
