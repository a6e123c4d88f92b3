// The Vulkan measurement of one device and the back end that runs it on every wanted
// entry. Longer than most files: the measurement is one sequence of object creation,
// recording and checking, which reads best in one place.
#include "bench/gpu/vulkan.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "bench/gpu/shaders.hpp"
#include "bench/gpu/reference.hpp"

namespace pelmora::bench {

namespace {

constexpr VkDeviceSize kBufferBytes = kGraphicsBufferBytes;             // every buffer: the 32 MiB pattern
constexpr VkDeviceSize kComputeBytes = kGraphicsItems * sizeof(float);  // the compute output
constexpr uint32_t kComputeGroups = 1024;                               // of 64 invocations each
constexpr uint64_t kFenceTimeoutNs = 5000000000;                        // one run may take at most 5 seconds
constexpr uint32_t kMaxQueueFamilies = 16;
constexpr const char* kFloat16Extension = "VK_KHR_shader_float16_int8";

constexpr BackendNames kVulkanNames{.API = "vulkan",
                                    .warningTag = " (Vulkan)",
                                    .ambiguous = "Vulkan match was ambiguous",
                                    .unmatched = "Vulkan device did not match this graphics chip"};

// Release actions of one measurement, run last-added first.
class VkCleanup {
 public:
  VkCleanup() = default;
  VkCleanup(const VkCleanup&) = delete;
  VkCleanup& operator=(const VkCleanup&) = delete;
  ~VkCleanup() { run(); }

  void add(std::function<void()> action) { actions_.push_back(std::move(action)); }
  // Forgets every action: the objects stay as they are.
  void abandon() { actions_.clear(); }
  void run() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace

// ---- one device ----

namespace {

// The objects of one measurement and the operations that share them.
struct VkSession {
  const Vulkan& vk;
  VkCleanup& cleanup;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // A run did not finish within the fence timeout. It may still be going, so its fence,
  // command buffer and buffers are in use: nothing more is submitted, and nothing is
  // reset or released.
  bool hung = false;

  uint32_t family = 0;   // the queue family the device computes on
  bool float16 = false;  // the device was created with the float16 feature
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;

  // The logical device on the first queue family that can compute, with the float16
  // feature when the device offers it, and queue 0 of that family.
  Status openDevice() {
    uint32_t families = 0;
    vk.queueFamilies(physical, &families, nullptr);
    families = std::min(families, kMaxQueueFamilies);
    std::vector<VkQueueFamilyProperties> familyProps(families);
    if (families > 0) vk.queueFamilies(physical, &families, familyProps.data());
    families = std::min<uint32_t>(families, static_cast<uint32_t>(familyProps.size()));
    std::optional<uint32_t> compute;
    for (uint32_t i = 0; i < families && !compute; ++i)
      if ((familyProps[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) compute = i;
    if (!compute) return fail("no compute queue");
    family = *compute;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;

    VkPhysicalDeviceShaderFloat16Int8Features float16Features{};
    float16Features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES;
    float16Features.shaderFloat16 = VK_TRUE;
    float16Features.shaderInt8 = VK_FALSE;
    const char* extensions[] = {kFloat16Extension};

    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    // The FP16 shader needs a device of Vulkan 1.1 or later as well as the extension.
    VkPhysicalDeviceProperties props{};
    vk.deviceProperties(physical, &props);
    float16 = props.apiVersion >= VK_MAKE_API_VERSION(0, 1, 1, 0) && vk.deviceHasExtension(physical, kFloat16Extension);
    if (float16) {
      deviceInfo.pNext = &float16Features;
      deviceInfo.enabledExtensionCount = 1;
      deviceInfo.ppEnabledExtensionNames = extensions;
    }
    VkResult r = vk.createDevice(physical, &deviceInfo, nullptr, &device);
    if (r != VK_SUCCESS && float16) {
      // The device lists the extension but refuses it or its feature: measure without.
      float16 = false;
      deviceInfo.pNext = nullptr;
      deviceInfo.enabledExtensionCount = 0;
      deviceInfo.ppEnabledExtensionNames = nullptr;
      device = VK_NULL_HANDLE;
      r = vk.createDevice(physical, &deviceInfo, nullptr, &device);
    }
    if (r != VK_SUCCESS) return fail(vulkanError("create device", r));
    if (device == VK_NULL_HANDLE) return fail(vulkanError("create device", VK_ERROR_INITIALIZATION_FAILED));
    cleanup.add([&vk = vk, d = device] { vk.destroyDevice(d, nullptr); });
    vk.deviceQueue(device, family, 0, &queue);
    return {};
  }

  Result<VkShaderModule> makeShader(std::span<const uint32_t> words) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult r = vk.createShaderModule(device, &info, nullptr, &module); r != VK_SUCCESS)
      return fail(vulkanError("create shader", r));
    cleanup.add([&vk = vk, d = device, module] { vk.destroyShaderModule(d, module, nullptr); });
    return module;
  }

  // One storage buffer at binding 0, in the one set of the pipeline layout; no push
  // constants.
  Status makeLayout() {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo setLayoutInfo{};
    setLayoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setLayoutInfo.bindingCount = 1;
    setLayoutInfo.pBindings = &binding;
    if (VkResult r = vk.createSetLayout(device, &setLayoutInfo, nullptr, &setLayout); r != VK_SUCCESS)
      return fail(vulkanError("create set layout", r));
    cleanup.add([&vk = vk, d = device, l = setLayout] { vk.destroySetLayout(d, l, nullptr); });

    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout;
    if (VkResult r = vk.createPipelineLayout(device, &layoutInfo, nullptr, &layout); r != VK_SUCCESS)
      return fail(vulkanError("create pipeline layout", r));
    cleanup.add([&vk = vk, d = device, l = layout] { vk.destroyPipelineLayout(d, l, nullptr); });
    return {};
  }

  // The compute pipeline of a shader; the driver's answer when it refuses it.
  Result<VkPipeline> makePipeline(VkShaderModule module) {
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.flags = 0;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = nullptr;
    info.layout = layout;
    info.basePipelineHandle = VK_NULL_HANDLE;
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (VkResult r = vk.createComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline); r != VK_SUCCESS)
      return fail(vulkanError("compile shader", r));
    cleanup.add([&vk = vk, d = device, pipeline] { vk.destroyPipeline(d, pipeline, nullptr); });
    return pipeline;
  }

  // The one set, from a pool with room for it: the compute output is the start of output.
  Status makeSet(VkBuffer output) {
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.flags = 0;
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    if (VkResult r = vk.createDescriptorPool(device, &poolInfo, nullptr, &descriptorPool); r != VK_SUCCESS)
      return fail(vulkanError("create descriptor pool", r));
    cleanup.add([&vk = vk, d = device, descriptorPool] { vk.destroyDescriptorPool(d, descriptorPool, nullptr); });

    VkDescriptorSetAllocateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    setInfo.descriptorPool = descriptorPool;
    setInfo.descriptorSetCount = 1;
    setInfo.pSetLayouts = &setLayout;
    if (VkResult r = vk.allocateDescriptorSets(device, &setInfo, &set); r != VK_SUCCESS)
      return fail(vulkanError("allocate descriptor set", r));
    VkDescriptorBufferInfo bufferInfo{output, 0, kComputeBytes};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &bufferInfo;
    vk.updateDescriptorSets(device, 1, &write, 0, nullptr);
    return {};
  }

  Status makeCommandPool() {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.flags = 0;
    info.queueFamilyIndex = family;
    if (VkResult r = vk.createCommandPool(device, &info, nullptr, &pool); r != VK_SUCCESS)
      return fail(vulkanError("create command pool", r));
    cleanup.add([&vk = vk, d = device, p = pool] { vk.destroyCommandPool(d, p, nullptr); });
    return {};
  }

  // The fence the runs signal, unsignalled.
  Status makeFence() {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    info.flags = 0;
    if (VkResult r = vk.createFence(device, &info, nullptr, &fence); r != VK_SUCCESS)
      return fail(vulkanError("create fence", r));
    cleanup.add([&vk = vk, d = device, f = fence] { vk.destroyFence(d, f, nullptr); });
    return {};
  }

  Result<VkCommandBuffer> recordCompute(VkPipeline pipeline) {
    return recordCommands([&](VkCommandBuffer cb) {
      vk.cmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vk.cmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
      vk.cmdDispatch(cb, kComputeGroups, 1, 1);
    });
  }

  // The FP16 run, when the feature is on and the driver takes the shader; none otherwise.
  Result<std::optional<VkCommandBuffer>> recordFP16() {
    if (!float16) return std::nullopt;
    auto module = makeShader(fp16Shader());
    if (!module) return std::nullopt;
    auto pipeline = makePipeline(*module);
    if (!pipeline) return std::nullopt;
    auto cb = recordCompute(*pipeline);
    if (!cb) return fail(cb.error());
    return *cb;
  }

  struct Buffer {
    VkBuffer handle = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };

  Result<Buffer> makeBuffer(VkBufferUsageFlags usage, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
    Buffer b;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.flags = 0;
    info.size = kBufferBytes;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vk.createBuffer(device, &info, nullptr, &b.handle); r != VK_SUCCESS)
      return fail(vulkanError("create buffer", r));
    cleanup.add([&vk = vk, d = device, h = b.handle] { vk.destroyBuffer(d, h, nullptr); });

    VkMemoryRequirements req{};
    vk.bufferRequirements(device, b.handle, &req);
    auto type = vk.memoryType(physical, req.memoryTypeBits, required, preferred);
    if (!type) return fail("no suitable memory type");

    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *type;
    if (VkResult r = vk.allocateMemory(device, &alloc, nullptr, &b.memory); r != VK_SUCCESS)
      return fail(vulkanError("allocate memory", r));
    cleanup.add([&vk = vk, d = device, m = b.memory] { vk.freeMemory(d, m, nullptr); });

    if (VkResult r = vk.bindBufferMemory(device, b.handle, b.memory, 0); r != VK_SUCCESS)
      return fail(vulkanError("bind memory", r));
    return b;
  }

  Result<std::uint8_t*> mapWhole(VkDeviceMemory memory) {
    void* p = nullptr;
    VkResult r = vk.mapMemory(device, memory, 0, kBufferBytes, 0, &p);
    if (r != VK_SUCCESS || p == nullptr) return fail(vulkanError("map memory", r));
    cleanup.add([&vk = vk, d = device, memory] { vk.unmapMemory(d, memory); });
    return static_cast<std::uint8_t*>(p);
  }

  template <class Body>
  Result<VkCommandBuffer> recordCommands(Body&& body) {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    // Command buffers go with their pool.
    if (VkResult r = vk.allocateCommandBuffers(device, &alloc, &cb); r != VK_SUCCESS)
      return fail(vulkanError("allocate command buffer", r));

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = 0;
    begin.pInheritanceInfo = nullptr;
    if (VkResult r = vk.beginCommandBuffer(cb, &begin); r != VK_SUCCESS)
      return fail(vulkanError("begin command buffer", r));

    // Whatever earlier runs (or the host) wrote is visible to this run ...
    VkMemoryBarrier before{};
    before.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    before.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vk.cmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &before, 0,
                          nullptr, 0, nullptr);
    body(cb);
    // ... and what this run writes is visible to the host and to later runs.
    VkMemoryBarrier after{};
    after.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    after.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT;
    vk.cmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &after, 0, nullptr, 0,
                          nullptr);

    if (VkResult r = vk.endCommandBuffer(cb); r != VK_SUCCESS) return fail(vulkanError("end command buffer", r));
    return cb;
  }

  Result<VkCommandBuffer> recordCopy(VkDeviceSize size, VkBuffer from, VkBuffer to) {
    return recordCommands([&](VkCommandBuffer cb) {
      VkBufferCopy region{0, 0, size};
      vk.cmdCopyBuffer(cb, from, to, 1, &region);
    });
  }

  // Runs a recorded command buffer once and waits for it: 0, or the first failing
  // result (VK_TIMEOUT when the run takes more than 5 seconds, and for every run after
  // that one, which is not submitted).
  int32_t submitAndWait(VkCommandBuffer cb) {
    if (hung) return VK_TIMEOUT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if (VkResult r = vk.queueSubmit(queue, 1, &submit, fence); r != VK_SUCCESS) return r;
    VkResult waited = vk.waitForFences(device, 1, &fence, VK_TRUE, kFenceTimeoutNs);
    if (waited == VK_TIMEOUT) {
      // Waiting longer could mean waiting forever, and the fence may not be reset while
      // the run holds it.
      hung = true;
      return waited;
    }
    VkResult reset = vk.resetFences(device, 1, &fence);
    return waited != VK_SUCCESS ? waited : reset;
  }
};

}  // namespace

Result<std::vector<result::Result>> Vulkan::measure(const Context& ctx, VkPhysicalDevice physical, int id,
                                                    const GraphicsOptions& opts) const {
  VkCleanup cleanup;
  VkSession s{*this, cleanup};
  s.physical = physical;

  if (auto opened = s.openDevice(); !opened) return fail(opened.error());

  // The upload source, the two device buffers and the read-back buffer.
  constexpr VkBufferUsageFlags kTransfer = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  auto staging = s.makeBuffer(kTransfer, kHost, 0);
  if (!staging) return fail(staging.error());
  auto bufA = s.makeBuffer(kTransfer | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!bufA) return fail(bufA.error());
  auto bufB = s.makeBuffer(kTransfer | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!bufB) return fail(bufB.error());
  auto readback = s.makeBuffer(kTransfer, kHost, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
  if (!readback) return fail(readback.error());

  // The upload source holds the reference pattern for the whole call.
  auto stagingMap = s.mapWhole(staging->memory);
  if (!stagingMap) return fail(stagingMap.error());
  fillGraphicsInput(std::span<std::uint8_t>(*stagingMap, kBufferBytes));
  auto readbackMap = s.mapWhole(readback->memory);
  if (!readbackMap) return fail(readbackMap.error());
  const std::uint8_t* out = *readbackMap;

  auto fp32Module = s.makeShader(fp32Shader());
  if (!fp32Module) return fail(fp32Module.error());
  if (auto made = s.makeLayout(); !made) return fail(made.error());
  auto fp32Pipeline = s.makePipeline(*fp32Module);
  if (!fp32Pipeline) return fail(fp32Pipeline.error());
  if (auto made = s.makeSet(bufB->handle); !made) return fail(made.error());
  if (auto made = s.makeCommandPool(); !made) return fail(made.error());
  auto fp32Run = s.recordCompute(*fp32Pipeline);
  if (!fp32Run) return fail(fp32Run.error());
  auto fp16Run = s.recordFP16();
  if (!fp16Run) return fail(fp16Run.error());

  auto upload = s.recordCopy(kBufferBytes, staging->handle, bufA->handle);
  if (!upload) return fail(upload.error());
  auto membw = s.recordCopy(kBufferBytes, bufA->handle, bufB->handle);
  if (!membw) return fail(membw.error());
  auto computeBack = s.recordCopy(kComputeBytes, bufB->handle, readback->handle);
  if (!computeBack) return fail(computeBack.error());
  auto uploadBack = s.recordCopy(kBufferBytes, bufA->handle, readback->handle);
  if (!uploadBack) return fail(uploadBack.error());
  auto membwBack = s.recordCopy(kBufferBytes, bufB->handle, readback->handle);
  if (!membwBack) return fail(membwBack.error());

  if (auto made = s.makeFence(); !made) return fail(made.error());

  // Each check copies its read-back into the mapped readback buffer first; an empty
  // proof when that copy fails.
  auto readBack = [&s](VkCommandBuffer cb, auto proof) {
    return [&s, cb, proof]() -> std::string { return s.submitAndWait(cb) != 0 ? std::string() : proof(); };
  };
  auto run = [&s](VkCommandBuffer cb) { return [&s, cb]() -> std::int32_t { return s.submitAndWait(cb); }; };
  auto floats = [out] {
    std::vector<float> v(kGraphicsItems);
    std::memcpy(v.data(), out, kComputeBytes);
    return v;
  };
  auto fp32Check = [floats] { return fp32Proof(floats()); };
  auto fp16Check = [floats] { return fp16Proof(floats()); };
  auto whole = [out] { return checksum(std::span<const std::uint8_t>(out, kBufferBytes)); };

  std::optional<GPUOps> fp16Ops;
  if (*fp16Run) fp16Ops = GPUOps{run(**fp16Run), readBack(*computeBack, fp16Check)};
  auto tests = graphicsTestList(GPUOps{run(*fp32Run), readBack(*computeBack, fp32Check)}, std::move(fp16Ops),
                                GPUOps{run(*upload), readBack(*uploadBack, whole)},
                                GPUOps{run(*membw), readBack(*membwBack, whole)});
  // The test under way, for the error when the device hangs in its check.
  std::string current;
  GraphicsOptions watched = opts;
  watched.Progress = [&current, &opts](const result::TestInfo& row) {
    current = row.ID;
    if (opts.Progress) opts.Progress(row);
  };
  auto measured = runGraphicsTests(ctx, tests, id, watched, vulkanError);
  if (s.hung) {
    // The device may still be running that command buffer: leave every object of this
    // call as it is, the device included.
    cleanup.abandon();
    return fail(Error(vulkanError(current, VK_TIMEOUT).text(), kDeviceHung));
  }
  return measured;
}

// ---- the back end ----

GraphicsOutcome benchmarkVulkan(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                const GraphicsOptions& opts) {
  return benchmarkVulkanFrom(ctx, gpus, selection, opts, "libvulkan.so.1");
}

GraphicsOutcome benchmarkVulkanFrom(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                    const std::string& selection, const GraphicsOptions& opts,
                                    const std::string& library) {
  auto lib = vulkanLibrary(library);
  if (!lib) return {{}, errVulkanUnavailable()};

  Vulkan vk;
  if (!vk.load([&](const char* name) { return lib->symbol(name); })) return {{}, errVulkanUnavailable()};

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "pelmora";
  app.applicationVersion = 0;
  app.pEngineName = nullptr;
  app.engineVersion = 0;
  app.apiVersion = kVulkanAPIVersion;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.flags = 0;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (vk.createInstance(&info, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE)
    return {{}, errVulkanUnavailable()};
  auto outcome = benchmarkVulkanWith(ctx, gpus, selection, opts, vk, instance);
  // A hung device still uses the runtime: leave it loaded.
  if (outcome.deviceHung) lib->keepLoaded();
  return outcome;
}

GraphicsOutcome benchmarkVulkanWith(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                    const std::string& selection, const GraphicsOptions& opts, const Vulkan& vk,
                                    VkInstance instance) {
  GraphicsOutcome outcome;
  // Destroyed before the library closes, unless a device hung: its objects still live.
  struct InstanceGuard {
    const Vulkan& vk;
    VkInstance instance;
    const bool& keep;
    ~InstanceGuard() {
      if (!keep) vk.destroyInstance(instance, nullptr);
    }
  } guard{vk, instance, outcome.deviceHung};

  uint32_t count = 0;
  if (vk.enumerateDevices(instance, &count, nullptr) != VK_SUCCESS || count == 0) return {{}, errVulkanUnavailable()};
  std::vector<VkPhysicalDevice> handles(count);
  if (vk.enumerateDevices(instance, &count, handles.data()) < 0) return {{}, errVulkanUnavailable()};
  handles.resize(std::min<std::size_t>(count, handles.size()));

  std::vector<VulkanDevice> devices;
  for (VkPhysicalDevice h : handles) {
    VkPhysicalDeviceProperties props{};
    vk.deviceProperties(h, &props);
    VulkanDevice d;
    d.handle = h;
    d.name.assign(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName));
    d.vendor = props.vendorID;
    d.device = props.deviceID;
    d.kind = static_cast<uint32_t>(props.deviceType);
    devices.push_back(std::move(d));
  }

  measurePaired(
      ctx, gpus, selection, opts, assignVulkan(gpus, devices, selection), kVulkanNames,
      [&](std::size_t d, int id) { return vk.measure(ctx, devices[d].handle, id, opts); }, outcome);
  return outcome;
}

}  // namespace pelmora::bench
