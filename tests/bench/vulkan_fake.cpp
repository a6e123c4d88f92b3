/*
 * Answers a table of Vulkan calls from one scripted FakeDriver, reached through a static pointer
 * because the C signatures have no room for a context argument. table() sets that pointer, so it
 * has to run before the first entry point is called. make() looks up a scripted failure, then
 * draws a number as the handle and logs a "+" line; release() logs the matching "-" line, so a
 * test can compare the two. Recording a command buffer notes the effect it will have, and
 * queueSubmit() applies that effect to the single block that mapMemory() hands out.
 */
#include "vulkan_fake.hpp"

#include <cstdio>
#include <cstring>

#include "base/text.hpp"
#include "bench/gpu/reference.hpp"

// Leak reports a sanitizer build ignores: objects the Khronos validation layer never
// frees (it stays mapped for the tests, so its frames keep its name).
extern "C" const char* __lsan_default_suppressions() { return "leak:libVkLayer_khronos_validation.so\n"; }

namespace pelmora::bench::vktest {

// Null until the first table() call. When two drivers are alive, the one whose table() ran last
// answers, even through a table taken from the other.
FakeDriver* FakeDriver::current = nullptr;

namespace {

// Dereferences the pointer unchecked, so an entry point called before table() would read through
// null.
FakeDriver& F() { return *FakeDriver::current; }

// The "#" flag puts "0x" in front of a non-zero number: the first handle a driver gives out prints
// as "0x100", the form the tests compare with.
std::string hex(uint64_t h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(h));
  return buf;
}

// Works for dispatchable and non-dispatchable handles alike because on a 64-bit target Vulkan
// defines both as pointers.
template <class H>
uint64_t raw(H h) {
  return reinterpret_cast<uint64_t>(h);
}

// The template parameter is the handle type, so one body serves every kind of object created
// through it. Here step is the key looked up in failing, while kind is the name written to the
// log.
template <class H>
VkResult make(const char* step, const char* kind, H* out) {
  // A scripted failure returns before a handle is drawn, *out is written or a line is logged. A
  // failed creation therefore leaves nothing in the log that a release would have to answer.
  if (auto it = F().failing.find(step); it != F().failing.end()) return it->second;
  uint64_t h = F().handle();
  *out = reinterpret_cast<H>(h);
  F().log.push_back(std::string("+") + kind + " " + hex(h));
  return VK_SUCCESS;
}

// Writes the same text after the sign as make() does, so "+Buffer 0x101" and "-Buffer 0x101" are
// equal once their first character is cut off.
template <class H>
void release(const char* kind, H h) {
  F().log.push_back(std::string("-") + kind + " " + hex(raw(h)));
}

// For calls that can fail by script but log no creation themselves: VK_SUCCESS unless the test has
// set a result under this name.
VkResult step(const char* name) {
  auto it = F().failing.find(name);
  return it == F().failing.end() ? VK_SUCCESS : it->second;
}

// Ignores the create info, so a test may pass a null pointer for it.
VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                              VkInstance* out) {
  return make("CreateInstance", "Instance", out);
}
VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance i, const VkAllocationCallbacks*) { release("Instance", i); }
// Follows Vulkan's two-call pattern: with a null array it reports the number of devices, otherwise
// it fills at most *n handles and writes back how many were filled. Device i gets the handle 0x42
// + i.
VKAPI_ATTR VkResult VKAPI_CALL enumerateDevices(VkInstance, uint32_t* n, VkPhysicalDevice* out) {
  const auto count = static_cast<uint32_t>(F().deviceIDs.size());
  if (out != nullptr)
    for (uint32_t i = 0; i < count && i < *n; ++i) out[i] = reinterpret_cast<VkPhysicalDevice>(uint64_t{0x42} + i);
  *n = out == nullptr ? count : std::min(*n, count);
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL deviceProperties(VkPhysicalDevice d, VkPhysicalDeviceProperties* p) {
  *p = {};
  // Undoes the numbering of enumerateDevices(): handle 0x43 gives index 1. A handle below 0x42
  // wraps round to a huge index, so the bound check on the device id covers it too and reports 0.
  const std::size_t i = raw(d) - 0x42;
  p->apiVersion = F().apiVersion;
  // The same vendor as the "10de" in the tests' inventory entries, so that a fake device can be
  // paired with an entry by its ids.
  p->vendorID = 0x10de;
  p->deviceID = i < F().deviceIDs.size() ? F().deviceIDs[i] : 0;
  p->deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  std::snprintf(p->deviceName, sizeof p->deviceName, "Fake GPU %zu", i);
}
VKAPI_ATTR void VKAPI_CALL memoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* p) {
  *p = {};
  p->memoryTypeCount = static_cast<uint32_t>(F().memoryTypes.size());
  // Stops at VK_MAX_MEMORY_TYPES because the array in the Vulkan structure has that fixed length.
  // The types keep heapIndex 0 from the clearing above, which is why a single heap is declared.
  for (std::size_t i = 0; i < F().memoryTypes.size() && i < VK_MAX_MEMORY_TYPES; ++i)
    p->memoryTypes[i].propertyFlags = F().memoryTypes[i];
  p->memoryHeapCount = 1;
}
VKAPI_ATTR void VKAPI_CALL queueFamilies(VkPhysicalDevice, uint32_t* n, VkQueueFamilyProperties* out) {
  const auto& fams = F().families;
  if (out == nullptr) {
    *n = static_cast<uint32_t>(fams.size());
    return;
  }
  // Fills no more than the caller's capacity; *n then tells how many elements are valid.
  uint32_t k = std::min<uint32_t>(*n, static_cast<uint32_t>(fams.size()));
  for (uint32_t i = 0; i < k; ++i) {
    out[i] = {};
    out[i].queueFlags = fams[i];
    out[i].queueCount = 1;
  }
  *n = k;
}
VKAPI_ATTR VkResult VKAPI_CALL enumerateDeviceExts(VkPhysicalDevice, const char*, uint32_t* n,
                                                   VkExtensionProperties* out) {
  const auto& exts = F().extensions;
  if (out == nullptr) {
    // The count request is recorded as 0, so that a test sees both calls and their order.
    F().extensionRequests.push_back(0);
    *n = static_cast<uint32_t>(exts.size());
    return VK_SUCCESS;
  }
  // Has to come before *n is overwritten below, since it records the capacity the caller offered.
  F().extensionRequests.push_back(*n);
  uint32_t k = std::min<uint32_t>(*n, static_cast<uint32_t>(exts.size()));
  for (uint32_t i = 0; i < k; ++i) {
    out[i] = {};
    // The element was zeroed just before, so a name of up to 255 bytes stays terminated. The copy
    // length is capped at the size of the array, 256 bytes including the terminator.
    std::memcpy(out[i].extensionName, exts[i].data(),
                std::min<std::size_t>(exts[i].size(), VK_MAX_EXTENSION_NAME_SIZE));
  }
  *n = k;
  // With 600 extensions and a capacity of 512, the first 512 are delivered together with
  // VK_INCOMPLETE.
  return k < exts.size() ? VK_INCOMPLETE : VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks*, VkDevice* out) {
  // These three records are made before the refusal below, so a refused attempt counts as well: a
  // refusal followed by a plain retry leaves the extension counts 1 and 0.
  F().deviceFamilies.push_back(info->pQueueCreateInfos[0].queueFamilyIndex);
  F().deviceExtensionCounts.push_back(info->enabledExtensionCount);
  F().deviceFeatureChains.push_back(info->pNext != nullptr);
  // Goes by the number of requested extensions and not by their names, so a request without
  // extensions still succeeds.
  if (F().refuseFloat16 && info->enabledExtensionCount > 0) return VK_ERROR_EXTENSION_NOT_PRESENT;
  VkResult r = make("CreateDevice", "Device", out);
  // Runs and waits name the logical device or its queue, whereas a test scripts a hang by physical
  // device. This link lets hangs() get from one to the other.
  if (r == VK_SUCCESS) F().physicalOf[raw(*out)] = raw(physical);
  return r;
}
VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice d, const VkAllocationCallbacks*) { release("Device", d); }
// A device's queue carries the device's handle.
constexpr uint64_t kQueueBit = 0x1000000;
// Handles count up from 0x100 and stay below the extra bit, so device 0x100 gives queue 0x1000100
// and queueSubmit() gets the device back by clearing the bit. Family and queue index play no part.
VKAPI_ATTR void VKAPI_CALL deviceQueue(VkDevice d, uint32_t, uint32_t, VkQueue* q) {
  *q = reinterpret_cast<VkQueue>(raw(d) | kQueueBit);
}
// A device without an entry is looked up as physical device 0, which hangs only if a test scripts
// 0.
bool hangs(uint64_t device) { return F().hanging.contains(F().physicalOf[device]); }
VKAPI_ATTR VkResult VKAPI_CALL createBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                            VkBuffer* out) {
  return make("CreateBuffer", "Buffer", out);
}
VKAPI_ATTR void VKAPI_CALL destroyBuffer(VkDevice, VkBuffer b, const VkAllocationCallbacks*) { release("Buffer", b); }
VKAPI_ATTR void VKAPI_CALL bufferRequirements(VkDevice, VkBuffer, VkMemoryRequirements* r) {
  // A fixed size, whatever size the buffer was created with. It equals the length of the shared
  // block behind the mappings.
  r->size = 33554432;
  r->alignment = 256;
  r->memoryTypeBits = F().bufferTypeBits;
}
VKAPI_ATTR VkResult VKAPI_CALL allocateMemory(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                                              VkDeviceMemory* out) {
  // Checked here as well as in make(), so that a failing allocation is not entered in
  // allocatedTypes.
  if (VkResult r = step("AllocateMemory"); r != VK_SUCCESS) return r;
  F().allocatedTypes.push_back(info->memoryTypeIndex);
  return make("AllocateMemory", "Memory", out);
}
VKAPI_ATTR void VKAPI_CALL freeMemory(VkDevice, VkDeviceMemory m, const VkAllocationCallbacks*) {
  release("Memory", m);
}
VKAPI_ATTR VkResult VKAPI_CALL bindBufferMemory(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
  return step("BindBufferMemory");
}
// Mappings point into one shared block, which the runs fill as described in the header.
unsigned char* mappedBlock() {
  // Created zero-filled at the first mapping and kept until the process ends. It is shared by all
  // drivers, so what one test's runs leave in it is still there for the next test.
  static std::vector<unsigned char> block(33554432);
  return block.data();
}
VKAPI_ATTR VkResult VKAPI_CALL mapMemory(VkDevice, VkDeviceMemory m, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags,
                                         void** out) {
  if (VkResult r = step("MapMemory"); r != VK_SUCCESS) return r;
  *out = mappedBlock();
  // Logged under the memory's handle because a mapping has none of its own; unmapMemory() writes
  // the same handle, so the pair matches. Offset and size are ignored, and the pointer is the
  // start of the block.
  F().log.push_back("+Map " + hex(raw(m)));
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL unmapMemory(VkDevice, VkDeviceMemory m) { release("Map", m); }
VKAPI_ATTR VkResult VKAPI_CALL createShaderModule(VkDevice, const VkShaderModuleCreateInfo* info,
                                                  const VkAllocationCallbacks*, VkShaderModule* out) {
  // Noted before the scripted failures are looked up, so shaderSizes counts refused modules too.
  F().shaderSizes.push_back(info->codeSize);
  // "CreateShaderModule16" fails only the FP16 module (the larger SPIR-V version).
  if (info->pCode[1] >= 0x00010300)
    if (auto it = F().failing.find("CreateShaderModule16"); it != F().failing.end()) return it->second;
  return make("CreateShaderModule", "ShaderModule", out);
}
VKAPI_ATTR void VKAPI_CALL destroyShaderModule(VkDevice, VkShaderModule m, const VkAllocationCallbacks*) {
  release("ShaderModule", m);
}
VKAPI_ATTR VkResult VKAPI_CALL createSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                               const VkAllocationCallbacks*, VkDescriptorSetLayout* out) {
  return make("CreateDescriptorSetLayout", "SetLayout", out);
}
VKAPI_ATTR void VKAPI_CALL destroySetLayout(VkDevice, VkDescriptorSetLayout l, const VkAllocationCallbacks*) {
  release("SetLayout", l);
}
VKAPI_ATTR VkResult VKAPI_CALL createPipelineLayout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                                    const VkAllocationCallbacks*, VkPipelineLayout* out) {
  return make("CreatePipelineLayout", "PipelineLayout", out);
}
VKAPI_ATTR void VKAPI_CALL destroyPipelineLayout(VkDevice, VkPipelineLayout l, const VkAllocationCallbacks*) {
  release("PipelineLayout", l);
}
// Lives outside the driver, so table() has to set it back to 0. It counts attempts, not successes,
// since it is raised before a failure is looked up.
int pipelinesMade = 0;
VKAPI_ATTR VkResult VKAPI_CALL createComputePipelines(VkDevice, VkPipelineCache, uint32_t,
                                                      const VkComputePipelineCreateInfo*, const VkAllocationCallbacks*,
                                                      VkPipeline* out) {
  // "CreateComputePipelines2" fails only the second pipeline (the FP16 one).
  if (++pipelinesMade == 2)
    if (auto it = F().failing.find("CreateComputePipelines2"); it != F().failing.end()) return it->second;
  return make("CreateComputePipelines", "Pipeline", out);
}
VKAPI_ATTR void VKAPI_CALL destroyPipeline(VkDevice, VkPipeline p, const VkAllocationCallbacks*) {
  release("Pipeline", p);
}
VKAPI_ATTR VkResult VKAPI_CALL createDescriptorPool(VkDevice, const VkDescriptorPoolCreateInfo*,
                                                    const VkAllocationCallbacks*, VkDescriptorPool* out) {
  return make("CreateDescriptorPool", "DescriptorPool", out);
}
VKAPI_ATTR void VKAPI_CALL destroyDescriptorPool(VkDevice, VkDescriptorPool p, const VkAllocationCallbacks*) {
  release("DescriptorPool", p);
}
VKAPI_ATTR VkResult VKAPI_CALL allocateDescriptorSets(VkDevice, const VkDescriptorSetAllocateInfo*,
                                                      VkDescriptorSet* out) {
  // Sets are not logged because Vulkan frees them with their pool, so no release line would
  // answer. They still use up a handle number, which shifts the handles that follow.
  if (VkResult r = step("AllocateDescriptorSets"); r != VK_SUCCESS) return r;
  *out = reinterpret_cast<VkDescriptorSet>(F().handle());
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL updateDescriptorSets(VkDevice, uint32_t, const VkWriteDescriptorSet*, uint32_t,
                                                const VkCopyDescriptorSet*) {}
VKAPI_ATTR VkResult VKAPI_CALL createCommandPool(VkDevice, const VkCommandPoolCreateInfo* info,
                                                 const VkAllocationCallbacks*, VkCommandPool* out) {
  F().poolFamilies.push_back(info->queueFamilyIndex);
  return make("CreateCommandPool", "CommandPool", out);
}
VKAPI_ATTR void VKAPI_CALL destroyCommandPool(VkDevice, VkCommandPool p, const VkAllocationCallbacks*) {
  release("CommandPool", p);
}
VKAPI_ATTR VkResult VKAPI_CALL allocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo*,
                                                      VkCommandBuffer* out) {
  if (VkResult r = step("AllocateCommandBuffers"); r != VK_SUCCESS) return r;
  *out = reinterpret_cast<VkCommandBuffer>(F().handle());
  // The recording functions below ignore the command buffer they are given and credit their effect
  // to this one. A caller therefore has to finish recording one buffer before it allocates the
  // next.
  F().recording = raw(*out);
  F().log.push_back("record");
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
  return step("BeginCommandBuffer");
}
VKAPI_ATTR VkResult VKAPI_CALL endCommandBuffer(VkCommandBuffer) { return step("EndCommandBuffer"); }
VKAPI_ATTR void VKAPI_CALL cmdBindPipeline(VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {}
VKAPI_ATTR void VKAPI_CALL cmdBindDescriptorSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t,
                                                 uint32_t, const VkDescriptorSet*, uint32_t, const uint32_t*) {}
VKAPI_ATTR void VKAPI_CALL cmdDispatch(VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z) {
  // Remembered under the command buffer and applied when that buffer is submitted, just as a real
  // dispatch has no effect while it is being recorded.
  F().effects[F().recording] = "dispatch";
  F().log.push_back("dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
}
VKAPI_ATTR void VKAPI_CALL cmdCopyBuffer(VkCommandBuffer, VkBuffer from, VkBuffer to, uint32_t n,
                                         const VkBufferCopy* r) {
  // Only the first region is looked at. A smaller copy, such as the read-back of the compute
  // output, sets no effect, so submitting it leaves the values of the earlier dispatch in the
  // block.
  if (r[0].size == kGraphicsBufferBytes) F().effects[F().recording] = "pattern";
  F().log.push_back(format("copy %u %s->%s %llu %llu %llu", n, hex(raw(from)).c_str(), hex(raw(to)).c_str(),
                           static_cast<unsigned long long>(r[0].srcOffset),
                           static_cast<unsigned long long>(r[0].dstOffset),
                           static_cast<unsigned long long>(r[0].size)));
}
VKAPI_ATTR void VKAPI_CALL cmdPipelineBarrier(VkCommandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                              VkDependencyFlags deps, uint32_t n, const VkMemoryBarrier* m, uint32_t nb,
                                              const VkBufferMemoryBarrier*, uint32_t ni, const VkImageMemoryBarrier*) {
  std::string line = format("barrier %#x/%#x deps %u memory %u buffer %u image %u", src, dst, deps, n, nb, ni);
  // The access masks are added for exactly one memory barrier, since m may be null when n is 0 and
  // a single element is read here.
  if (n == 1) line += format(" %#x/%#x", m->srcAccessMask, m->dstAccessMask);
  F().log.push_back(line);
}
VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue q, uint32_t, const VkSubmitInfo* submits, VkFence) {
  F().log.push_back("submit");
  // Two cases share this return. A scripted failure gives its own status, while a hanging device
  // gives VK_SUCCESS: the submission looks accepted, but the block is not written and the wait
  // that follows times out.
  if (VkResult r = step("QueueSubmit"); r != VK_SUCCESS || hangs(raw(q) & ~kQueueBit)) return r;
  // A command buffer without a recorded effect yields an empty string here, and the block stays as
  // it was.
  const std::string& effect = F().effects[raw(submits[0].pCommandBuffers[0])];
  if (effect == "dispatch") {
    auto* out = reinterpret_cast<float*>(mappedBlock());
    // The reference has 256 values that repeat, so item 256 gets the value of item 0.
    for (std::size_t i = 0; i < kGraphicsItems; ++i) out[i] = fp32Expected()[i % 256];
  } else if (effect == "pattern") {
    fillGraphicsInput(std::span<std::uint8_t>(mappedBlock(), kGraphicsBufferBytes));
  }
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL createFence(VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*,
                                           VkFence* out) {
  return make("CreateFence", "Fence", out);
}
VKAPI_ATTR void VKAPI_CALL destroyFence(VkDevice, VkFence f, const VkAllocationCallbacks*) { release("Fence", f); }
VKAPI_ATTR VkResult VKAPI_CALL waitForFences(VkDevice d, uint32_t, const VkFence*, VkBool32, uint64_t timeout) {
  // Logged before the result is decided, so a wait that times out appears in the log too.
  F().log.push_back("wait " + std::to_string(timeout));
  if (hangs(raw(d))) return timeout == UINT64_MAX ? VK_SUCCESS : VK_TIMEOUT;  // a wait without end returns here
  // A scripted "WaitForFences" result applies to bounded waits; a wait without end succeeds
  // regardless.
  return timeout == UINT64_MAX ? VK_SUCCESS : step("WaitForFences");
}
VKAPI_ATTR VkResult VKAPI_CALL resetFences(VkDevice, uint32_t, const VkFence*) {
  F().log.push_back("reset");
  return step("ResetFences");
}

}  // namespace

// Returns a copy of function pointers that carry no reference to this object. They work on
// whichever driver is current, so this driver has to outlive the use of the table.
Vulkan FakeDriver::table() {
  current = this;
  // Without this, "CreateComputePipelines2" would count pipelines made through earlier tables and
  // hit the wrong one.
  pipelinesMade = 0;
  Vulkan v;
  v.createInstance = createInstance;
  v.destroyInstance = destroyInstance;
  v.enumerateDevices = enumerateDevices;
  v.deviceProperties = deviceProperties;
  v.memoryProperties = memoryProperties;
  v.queueFamilies = queueFamilies;
  v.enumerateDeviceExts = enumerateDeviceExts;
  v.createDevice = createDevice;
  v.destroyDevice = destroyDevice;
  v.deviceQueue = deviceQueue;
  v.createBuffer = createBuffer;
  v.destroyBuffer = destroyBuffer;
  v.bufferRequirements = bufferRequirements;
  v.allocateMemory = allocateMemory;
  v.freeMemory = freeMemory;
  v.bindBufferMemory = bindBufferMemory;
  v.mapMemory = mapMemory;
  v.unmapMemory = unmapMemory;
  v.createShaderModule = createShaderModule;
  v.destroyShaderModule = destroyShaderModule;
  v.createSetLayout = createSetLayout;
  v.destroySetLayout = destroySetLayout;
  v.createPipelineLayout = createPipelineLayout;
  v.destroyPipelineLayout = destroyPipelineLayout;
  v.createComputePipelines = createComputePipelines;
  v.destroyPipeline = destroyPipeline;
  v.createDescriptorPool = createDescriptorPool;
  v.destroyDescriptorPool = destroyDescriptorPool;
  v.allocateDescriptorSets = allocateDescriptorSets;
  v.updateDescriptorSets = updateDescriptorSets;
  v.createCommandPool = createCommandPool;
  v.destroyCommandPool = destroyCommandPool;
  v.allocateCommandBuffers = allocateCommandBuffers;
  v.beginCommandBuffer = beginCommandBuffer;
  v.endCommandBuffer = endCommandBuffer;
  v.cmdBindPipeline = cmdBindPipeline;
  v.cmdBindDescriptorSets = cmdBindDescriptorSets;
  v.cmdDispatch = cmdDispatch;
  v.cmdCopyBuffer = cmdCopyBuffer;
  v.cmdPipelineBarrier = cmdPipelineBarrier;
  v.queueSubmit = queueSubmit;
  v.createFence = createFence;
  v.destroyFence = destroyFence;
  v.waitForFences = waitForFences;
  v.resetFences = resetFences;
  return v;
}

}  // namespace pelmora::bench::vktest
