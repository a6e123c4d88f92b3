// The two compute shaders of the Vulkan back end as SPIR-V words, compiled from
// src/bench/gpu/shaders/*.comp by scripts/gen-shaders.sh.
//
// Both have one entry point "main" (compute, 64 x 1 x 1 invocations per work group) and
// one write-only storage buffer at set 0, binding 0: block Out { float v[]; } o.
// Invocation i writes o.v[i] and nothing else.
#pragma once

#include <cstdint>
#include <span>

namespace pelmora::bench {

// SPIR-V 1.0, Shader capability only, BufferBlock in the Uniform storage class.
// a = float(i & 255) * 0.03125, b = a + 1; 1024 times a = fma(a, 0.999, 0.125) and
// b = fma(b, 0.997, 0.25); v[i] = a + b.
std::span<const uint32_t> fp32Shader();

// SPIR-V 1.3, Shader and Float16 capabilities, Block in the StorageBuffer storage class.
// a = float16(float(i & 255)); 1024 times a = fma(a, 1.0hf, 1.0hf); v[i] = float(a).
std::span<const uint32_t> fp16Shader();

}  // namespace pelmora::bench
