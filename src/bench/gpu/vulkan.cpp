#include "bench/gpu/vulkan.hpp"

namespace pelmora::bench {

// This build has no Vulkan measurement code yet, so the runtime cannot be brought up.
GraphicsOutcome benchmarkVulkan(const Context&, std::vector<result::GPUInfo>&, const std::string&,
                                const GraphicsOptions&) {
  return {{}, errVulkanUnavailable()};
}

}  // namespace pelmora::bench
