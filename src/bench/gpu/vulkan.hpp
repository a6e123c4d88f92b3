// The Vulkan compute back end.
#pragma once

#include "bench/gpu/graphics.hpp"

namespace pelmora::bench {

// The one error every failure to bring up the Vulkan runtime returns; recognised by its
// kind, through any wrapping.
inline Error errVulkanUnavailable() { return Error("Vulkan runtime unavailable", ErrorKind::VulkanUnavailable); }

// Measures the wanted, untested entries through the Vulkan runtime. Fails with
// errVulkanUnavailable when the runtime cannot be brought up, with the context's error
// when cancelled between devices.
GraphicsOutcome benchmarkVulkan(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                const std::string& selection, const GraphicsOptions& opts);

}  // namespace pelmora::bench
