// The Vulkan compute back end. The loader ("libvulkan.so.1") is opened at run time and
// never linked, so the program runs on machines without it; types and constants come
// from the Khronos headers.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dynlib.hpp"
#include "bench/gpu/graphics.hpp"

namespace pelmora::bench {

// The Vulkan loader or a usable instance is missing.
inline constexpr ErrorKind kVulkanUnavailable{"Vulkan unavailable"};

// The one error every failure to bring up the Vulkan runtime returns; recognised by its
// kind, through any wrapping.
inline Error errVulkanUnavailable() { return Error("Vulkan runtime unavailable", kVulkanUnavailable); }

// The Vulkan version the instance asks for. 1.1 rather than 1.0: the FP16 shader is
// SPIR-V 1.3 and its float16 feature structure needs the 1.1 core, both invalid under
// 1.0 semantics. Loaders since 1.1 hand 1.0-only drivers a 1.0 request.
inline constexpr uint32_t kVulkanAPIVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);

// The status error of the Vulkan back end: "<label> (Vulkan status <status>)".
Error vulkanError(std::string_view label, int32_t status);

// Opens the loader (by default "libvulkan.so.1") with immediate symbol binding: symbol
// lookup, and closing with reset() or the destructor. Fails with
// "Vulkan runtime unavailable: <the dynamic loader's message>".
Result<DynLib> vulkanLibrary(const std::string& name = "libvulkan.so.1");

// One physical device as the instance lists it.
struct VulkanDevice {
  VkPhysicalDevice handle = VK_NULL_HANDLE;
  std::string name;     // deviceName up to its first NUL
  uint32_t vendor = 0;  // vendorID
  uint32_t device = 0;  // deviceID
  uint32_t kind = 0;    // deviceType (a VkPhysicalDeviceType)
};

// Every entry point the back end calls, as X(field, symbol), in lookup order.
#define PELMORA_VULKAN_ENTRY_POINTS(X)                         \
  X(createInstance, vkCreateInstance)                          \
  X(destroyInstance, vkDestroyInstance)                        \
  X(enumerateDevices, vkEnumeratePhysicalDevices)              \
  X(deviceProperties, vkGetPhysicalDeviceProperties)           \
  X(memoryProperties, vkGetPhysicalDeviceMemoryProperties)     \
  X(queueFamilies, vkGetPhysicalDeviceQueueFamilyProperties)   \
  X(enumerateDeviceExts, vkEnumerateDeviceExtensionProperties) \
  X(createDevice, vkCreateDevice)                              \
  X(destroyDevice, vkDestroyDevice)                            \
  X(deviceQueue, vkGetDeviceQueue)                             \
  X(createBuffer, vkCreateBuffer)                              \
  X(destroyBuffer, vkDestroyBuffer)                            \
  X(bufferRequirements, vkGetBufferMemoryRequirements)         \
  X(allocateMemory, vkAllocateMemory)                          \
  X(freeMemory, vkFreeMemory)                                  \
  X(bindBufferMemory, vkBindBufferMemory)                      \
  X(mapMemory, vkMapMemory)                                    \
  X(unmapMemory, vkUnmapMemory)                                \
  X(createShaderModule, vkCreateShaderModule)                  \
  X(destroyShaderModule, vkDestroyShaderModule)                \
  X(createSetLayout, vkCreateDescriptorSetLayout)              \
  X(destroySetLayout, vkDestroyDescriptorSetLayout)            \
  X(createPipelineLayout, vkCreatePipelineLayout)              \
  X(destroyPipelineLayout, vkDestroyPipelineLayout)            \
  X(createComputePipelines, vkCreateComputePipelines)          \
  X(destroyPipeline, vkDestroyPipeline)                        \
  X(createDescriptorPool, vkCreateDescriptorPool)              \
  X(destroyDescriptorPool, vkDestroyDescriptorPool)            \
  X(allocateDescriptorSets, vkAllocateDescriptorSets)          \
  X(updateDescriptorSets, vkUpdateDescriptorSets)              \
  X(createCommandPool, vkCreateCommandPool)                    \
  X(destroyCommandPool, vkDestroyCommandPool)                  \
  X(allocateCommandBuffers, vkAllocateCommandBuffers)          \
  X(beginCommandBuffer, vkBeginCommandBuffer)                  \
  X(endCommandBuffer, vkEndCommandBuffer)                      \
  X(cmdBindPipeline, vkCmdBindPipeline)                        \
  X(cmdBindDescriptorSets, vkCmdBindDescriptorSets)            \
  X(cmdDispatch, vkCmdDispatch)                                \
  X(cmdCopyBuffer, vkCmdCopyBuffer)                            \
  X(cmdPipelineBarrier, vkCmdPipelineBarrier)                  \
  X(queueSubmit, vkQueueSubmit)                                \
  X(createFence, vkCreateFence)                                \
  X(destroyFence, vkDestroyFence)                              \
  X(waitForFences, vkWaitForFences)                            \
  X(resetFences, vkResetFences)

// The Vulkan entry points the back end calls, all looked up directly in the loader.
struct Vulkan {
#define PELMORA_VULKAN_FIELD(field, symbol) PFN_##symbol field = nullptr;
  PELMORA_VULKAN_ENTRY_POINTS(PELMORA_VULKAN_FIELD)
#undef PELMORA_VULKAN_FIELD

  // The symbol names, in field order ("vkCreateInstance", ...).
  static const std::vector<const char*>& symbols();

  // Fills every field through lookup, in field order. Fails on the first symbol that
  // lookup does not find, naming it.
  Status load(const std::function<void*(const char*)>& lookup);

  // Whether the device lists the extension (at most 512 entries are read).
  bool deviceHasExtension(VkPhysicalDevice device, std::string_view name) const;

  // The lowest memory type allowed by typeBits that has required and preferred
  // properties, else the lowest with the required ones; none when neither exists.
  std::optional<uint32_t> memoryType(VkPhysicalDevice device, uint32_t typeBits, VkMemoryPropertyFlags required,
                                     VkMemoryPropertyFlags preferred) const;

  // Measures one physical device: its results, every one with Device set to id, or the
  // first error. Every object created here is released before it returns.
  Result<std::vector<result::Result>> measure(const Context& ctx, VkPhysicalDevice device, int id,
                                              const GraphicsOptions& opts) const;
};

// An id text ("10de", "0x10DE") as a number; 0 when it is not a 32-bit hexadecimal number.
uint32_t pciID(std::string_view text);

// Pairs Vulkan devices with inventory entries by PCI vendor and device ids (by name only
// for entries without ids). Software and CPU devices are never assigned.
GraphicsAssignment assignVulkan(const std::vector<result::GPUInfo>& gpus, const std::vector<VulkanDevice>& devices,
                                std::string_view selection);

// Measures the wanted, untested entries through the Vulkan runtime. Fails with
// errVulkanUnavailable when the runtime cannot be brought up, with the context's error
// when cancelled between devices.
GraphicsOutcome benchmarkVulkan(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                const GraphicsOptions& opts);
// The same with another loader library (tests use a missing one).
GraphicsOutcome benchmarkVulkanFrom(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                    const std::string& selection, const GraphicsOptions& opts,
                                    const std::string& library);
// The devices of a created instance, through a loaded table (tests pass a scripted
// driver). The instance is destroyed on return, unless a device hung (deviceHung).
GraphicsOutcome benchmarkVulkanWith(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                    const std::string& selection, const GraphicsOptions& opts, const Vulkan& vk,
                                    VkInstance instance);

}  // namespace pelmora::bench
