#include "bench/gpu/opencl.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace pelmora::bench {

namespace {

constexpr cl_uint kMaxPlatforms = 32;
constexpr cl_uint kMaxDevices = 32;
constexpr std::size_t kPlatformNameBytes = 256;
constexpr std::size_t kDeviceNameBytes = 512;
constexpr std::size_t kMaxExtensionBytes = 1048576;

constexpr BackendNames kOpenCLNames{.API = "opencl",
                                    .warningTag = "",
                                    .ambiguous = "OpenCL match was ambiguous",
                                    .unmatched = "OpenCL device did not match this graphics chip"};

// Text the runtime wrote into a fixed buffer: at most the buffer, at most what the
// runtime said it wrote (when it said), trailing NUL bytes cut. A runtime that leaves out
// the terminating NUL, or claims more than the buffer holds, cannot make us read past it.
std::string infoText(const char* buf, std::size_t cap, std::size_t reported) {
  std::size_t n = (reported > 0 && reported < cap) ? reported : cap;
  while (n > 0 && buf[n - 1] == '\0') --n;
  return std::string(buf, n);
}

// A creation call succeeded only with a zero status and a handle; a handle that comes
// with an error status is not trusted (and so not released).
template <class H>
bool created(H handle, cl_int status) {
  return status == CL_SUCCESS && handle != nullptr;
}

// The objects of one measurement, released on every way out in a fixed order, and the
// operations that share them.
struct ClSession {
  const OpenCL& cl;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_mem source = nullptr;
  cl_mem destination = nullptr;
  cl_program program32 = nullptr;
  cl_kernel kernel32 = nullptr;
  cl_program program16 = nullptr;
  cl_kernel kernel16 = nullptr;

  // Host side, built once, outside every timed run.
  std::vector<std::uint8_t> pattern;
  std::vector<std::uint8_t> readBack;
  std::vector<float> output;
  std::size_t global = kGraphicsItems;

  ClSession(const OpenCL& c, cl_device_id d) : cl(c), device(d) {}
  ClSession(const ClSession&) = delete;
  ClSession& operator=(const ClSession&) = delete;
  ~ClSession() {
    if (program16 != nullptr) cl.releaseProgram(program16);
    if (kernel16 != nullptr) cl.releaseKernel(kernel16);
    if (kernel32 != nullptr) cl.releaseKernel(kernel32);
    if (program32 != nullptr) cl.releaseProgram(program32);
    if (destination != nullptr) cl.releaseBuffer(destination);
    if (source != nullptr) cl.releaseBuffer(source);
    if (queue != nullptr) cl.releaseQueue(queue);
    if (context != nullptr) cl.releaseContext(context);
  }

  // Keeps handle in field when the call that made it succeeded; else the error labelled what.
  template <class H>
  Status keep(H& field, H handle, const cl_int& st, std::string_view what) {
    if (!created(handle, st)) return fail(graphicsError(what, st));
    field = handle;
    return {};
  }

  // The context, its queue and the two device buffers.
  Status open() {
    cl_int st = CL_SUCCESS;
    if (auto k = keep(context, cl.context(nullptr, 1, &device, nullptr, nullptr, &st), st, "create context"); !k)
      return k;
    if (auto k = keep(queue, cl.queue(context, device, 0, &st), st, "create queue"); !k) return k;
    if (auto k = keep(source, cl.buffer(context, CL_MEM_READ_WRITE, kGraphicsBufferBytes, nullptr, &st), st,
                      "allocate source buffer");
        !k)
      return k;
    return keep(destination, cl.buffer(context, CL_MEM_READ_WRITE, kGraphicsBufferBytes, nullptr, &st), st,
                "allocate destination buffer");
  }

  // The FP32 kernel, writing into the destination buffer.
  Status makeFP32Kernel() {
    cl_int st = CL_SUCCESS;
    const char* src = kOpenCLFP32Source.data();
    const std::size_t len = kOpenCLFP32Source.size();
    if (auto k = keep(program32, cl.program(context, 1, &src, &len, &st), st, "create program"); !k) return k;
    if (st = cl.build(program32, 1, &device, nullptr, nullptr, nullptr); st != CL_SUCCESS)
      return fail(graphicsError("compile kernel", st));
    if (auto k = keep(kernel32, cl.kernel(program32, "measure", &st), st, "create kernel"); !k) return k;
    if (st = cl.arg(kernel32, 0, sizeof(cl_mem), &destination); st != CL_SUCCESS)
      return fail(graphicsError("set kernel buffer", st));
    return {};
  }

  // The FP16 kernel is a bonus: any failure here leaves the device without that test.
  void makeFP16Kernel() {
    if (!cl.deviceHasFP16(device)) return;
    cl_int st = CL_SUCCESS;
    const char* src = kOpenCLFP16Source.data();
    const std::size_t len = kOpenCLFP16Source.size();
    cl_program p16 = cl.program(context, 1, &src, &len, &st);
    if (!created(p16, st)) return;
    program16 = p16;
    if (cl.build(p16, 1, &device, nullptr, nullptr, nullptr) != CL_SUCCESS) return;
    cl_kernel k16 = cl.kernel(p16, "measure_fp16", &st);
    if (!created(k16, st)) return;
    if (cl.arg(k16, 0, sizeof(cl_mem), &destination) == CL_SUCCESS) {
      kernel16 = k16;
    } else {
      cl.releaseKernel(k16);
    }
  }

  void makeHostBuffers() {
    pattern = graphicsInput();
    readBack.assign(kGraphicsBufferBytes, 0);
    output.assign(kGraphicsItems, 0.0f);
  }

  std::string checksumOf(cl_mem from) {
    if (cl.read(queue, from, CL_TRUE, 0, readBack.size(), readBack.data(), 0, nullptr, nullptr) != CL_SUCCESS) {
      return {};
    }
    return checksum(readBack);
  }

  GPUOps computeOps(cl_kernel k, std::string (*proof)(std::span<const float>)) {
    return GPUOps{[this, k]() -> std::int32_t {
                    cl_int s = cl.dispatch(queue, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
                    if (s == CL_SUCCESS) s = cl.finish(queue);
                    return s;
                  },
                  [this, proof]() -> std::string {
                    if (cl.read(queue, destination, CL_TRUE, 0, output.size() * sizeof(float), output.data(), 0,
                                nullptr, nullptr) != CL_SUCCESS) {
                      return {};
                    }
                    return proof(output);
                  }};
  }

  GPUOps uploadOps() {
    return GPUOps{[this]() -> std::int32_t {
                    return cl.write(queue, source, CL_TRUE, 0, pattern.size(), pattern.data(), 0, nullptr, nullptr);
                  },
                  [this] { return checksumOf(source); }};
  }

  GPUOps copyOps() {
    return GPUOps{[this]() -> std::int32_t {
                    cl_int s = cl.copy(queue, source, destination, 0, 0, kGraphicsBufferBytes, 0, nullptr, nullptr);
                    if (s == CL_SUCCESS) s = cl.finish(queue);
                    return s;
                  },
                  [this] { return checksumOf(destination); }};
  }
};

}  // namespace

Error graphicsError(std::string_view label, cl_int status) {
  return Error(format("%.*s (OpenCL status %d)", static_cast<int>(label.size()), label.data(), status));
}

Result<OpenCLLoader> openCLLibrary(const char* name) {
  auto lib = DynLib::open(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(wrap("OpenCL runtime unavailable", lib.error()));
  return OpenCLLoader{std::move(*lib)};
}

Result<OpenCL> OpenCL::resolve(const OpenCLLoader& lib) {
  OpenCL cl;
  Status st;
  auto bind = [&]<class Fn>(Fn& field, const char* name) {
    if (!st) return;
    auto p = lib.symbol(name);
    if (!p) {
      st = std::unexpected(p.error());
      return;
    }
    field = reinterpret_cast<Fn>(*p);
  };
#define PELMORA_OPENCL_BIND(field, symbol) bind(cl.field, #symbol);
  PELMORA_OPENCL_ENTRY_POINTS(PELMORA_OPENCL_BIND)
#undef PELMORA_OPENCL_BIND
  if (!st) return std::unexpected(st.error());
  return cl;
}

bool OpenCL::deviceHasFP16(cl_device_id device) const {
  std::size_t size = 0;
  if (deviceInfo(device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size) != CL_SUCCESS) return false;
  if (size == 0 || size > kMaxExtensionBytes) return false;
  std::string ext(size, '\0');
  if (deviceInfo(device, CL_DEVICE_EXTENSIONS, size, ext.data(), nullptr) != CL_SUCCESS) return false;
  return ext.find("cl_khr_fp16") != std::string::npos;
}

Result<std::vector<result::Result>> OpenCL::measure(const Context& ctx, cl_device_id device, int id,
                                                    const GraphicsOptions& opts,
                                                    std::chrono::nanoseconds warmUp) const {
  ClSession s(*this, device);
  if (auto opened = s.open(); !opened) return fail(opened.error());
  if (auto made = s.makeFP32Kernel(); !made) return fail(made.error());
  s.makeFP16Kernel();
  s.makeHostBuffers();

  std::optional<GPUOps> fp16;
  if (s.kernel16 != nullptr) fp16 = s.computeOps(s.kernel16, fp16Proof);
  auto tests = graphicsTestList(s.computeOps(s.kernel32, fp32Proof), std::move(fp16), s.uploadOps(), s.copyOps());
  return runGraphicsTests(
      ctx, tests, id, opts, [](std::string_view label, std::int32_t status) { return graphicsError(label, status); },
      warmUp);
}

GraphicsOutcome benchmarkOpenCL(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                const GraphicsOptions& opts) {
  return benchmarkOpenCLWith(kOpenCLLibrary, kGraphicsWarmUp, ctx, gpus, selection, opts);
}

GraphicsOutcome benchmarkOpenCLWith(const char* library, std::chrono::nanoseconds warmUp, const Context& ctx,
                                    std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                    const GraphicsOptions& opts) {
  GraphicsOutcome out;
  // The loader stays open to the end of this function and is closed on every way out.
  auto lib = openCLLibrary(library);
  if (!lib) {
    out.error = lib.error();
    return out;
  }
  auto cl = OpenCL::resolve(*lib);
  if (!cl) {
    out.error = cl.error();
    return out;
  }

  std::array<cl_platform_id, kMaxPlatforms> platforms{};
  cl_uint platformCount = 0;
  if (cl->platforms(kMaxPlatforms, platforms.data(), &platformCount) != CL_SUCCESS || platformCount == 0) {
    NoteUntested(gpus, selection, "OpenCL found no graphics device");
    return out;
  }
  // The runtime reports how many platforms exist, which may be more than it wrote.
  platformCount = std::min(platformCount, kMaxPlatforms);

  std::vector<OpenCL::Handle> handles;
  std::vector<OpenCLDevice> devices;
  for (cl_uint p = 0; p < platformCount; ++p) {
    std::array<char, kPlatformNameBytes> nameBuf{};
    std::size_t nameLen = 0;
    if (cl->platformInfo(platforms[p], CL_PLATFORM_NAME, nameBuf.size(), nameBuf.data(), &nameLen) != CL_SUCCESS) {
      nameBuf.fill('\0');  // a failed read is an empty name
      nameLen = 0;
    }
    const bool layered = layeredOpenCL(infoText(nameBuf.data(), nameBuf.size(), nameLen));

    std::array<cl_device_id, kMaxDevices> ids{};
    cl_uint count = 0;
    // A platform without GPU devices answers CL_DEVICE_NOT_FOUND.
    if (cl->devices(platforms[p], CL_DEVICE_TYPE_GPU, kMaxDevices, ids.data(), &count) != CL_SUCCESS) continue;
    count = std::min(count, kMaxDevices);
    for (cl_uint d = 0; d < count; ++d) {
      std::array<char, kDeviceNameBytes> devName{};
      std::size_t devLen = 0;
      if (cl->deviceInfo(ids[d], CL_DEVICE_NAME, devName.size(), devName.data(), &devLen) != CL_SUCCESS) continue;
      cl_uint vendor = 0;
      if (cl->deviceInfo(ids[d], CL_DEVICE_VENDOR_ID, sizeof vendor, &vendor, nullptr) != CL_SUCCESS) vendor = 0;
      handles.push_back({ids[d]});
      devices.push_back({infoText(devName.data(), devName.size(), devLen), vendor, layered});
    }
  }
  if (devices.empty()) {
    NoteUntested(gpus, selection, "OpenCL found no graphics device");
    return out;
  }

  measurePaired(
      ctx, gpus, selection, opts, assignGraphics(gpus, devices, selection), kOpenCLNames,
      [&](std::size_t k, int id) { return cl->measure(ctx, handles[k].device, id, opts, warmUp); }, out);
  return out;
}

}  // namespace pelmora::bench
