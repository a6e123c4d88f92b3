// A scripted Vulkan driver: every entry point of the table is a plain function that
// records its call and answers from configurable devices (queue families, memory types,
// extensions, failing steps). Its runs only imitate their effect on the one block every
// mapping shares: a dispatch leaves the FP32 kernel's reference output there, a whole
// buffer copy the reference pattern, so the checks pass without FP16. A hanging device
// never finishes a run.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/gpu/vulkan.hpp"

namespace pelmora::bench::vktest {

struct FakeDriver {
  // The device.
  uint32_t apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  std::vector<VkQueueFlags> families = {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT};
  std::vector<VkMemoryPropertyFlags> memoryTypes = {
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
  uint32_t bufferTypeBits = 0xffffffff;
  std::vector<std::string> extensions = {"VK_KHR_shader_float16_int8"};
  bool refuseFloat16 = false;  // vkCreateDevice fails when the extension is requested
  // One physical device per entry (handles 0x42, 0x43, ...), with this PCI device id.
  std::vector<uint32_t> deviceIDs = {0x2484};
  // Physical devices whose runs never finish.
  std::set<uint64_t> hanging;
  // Step name (the Vulkan function without "vk") -> the result it returns.
  std::map<std::string, VkResult> failing;

  // What happened: one line per call of interest, in order.
  std::vector<std::string> log;
  // Every extension-list request: the capacity asked for (0 for the count request).
  std::vector<uint32_t> extensionRequests;
  std::vector<uint32_t> deviceFamilies;  // queueFamilyIndex of each vkCreateDevice
  std::vector<uint32_t> deviceExtensionCounts;
  std::vector<bool> deviceFeatureChains;
  std::vector<uint32_t> poolFamilies;
  std::vector<uint32_t> allocatedTypes;  // memoryTypeIndex of each allocation
  std::vector<std::size_t> shaderSizes;  // codeSize of each created module

  std::map<uint64_t, uint64_t> physicalOf;  // logical device -> physical device
  std::map<uint64_t, std::string> effects;  // command buffer -> "dispatch" or "pattern"
  uint64_t recording = 0;                   // the command buffer being recorded

  uint64_t next = 0x100;
  uint64_t handle() { return next++; }

  // The table with every field pointing into this driver (only one at a time).
  Vulkan table();
  static FakeDriver* current;
};

}  // namespace pelmora::bench::vktest
