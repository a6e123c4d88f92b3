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

// Text the runtime wrote into a fixed buffer: at most the buffer, at most what the
// runtime said it wrote (when it said), trailing NUL bytes cut. A runtime that leaves out
// the terminating NUL, or claims more than the buffer holds, cannot make us read past it.
std::string infoText(const char* buf, std::size_t cap, std::size_t reported) {
  std::size_t n = (reported > 0 && reported < cap) ? reported : cap;
  while (n > 0 && buf[n - 1] == '\0') --n;
  return std::string(buf, n);
}

// Everything one measurement creates, released on every way out in a fixed order.
struct DeviceObjects {
  const OpenCL& cl;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_mem source = nullptr;
  cl_mem destination = nullptr;
  cl_program program32 = nullptr;
  cl_kernel kernel32 = nullptr;
  cl_program program16 = nullptr;
  cl_kernel kernel16 = nullptr;

  explicit DeviceObjects(const OpenCL& c) : cl(c) {}
  DeviceObjects(const DeviceObjects&) = delete;
  DeviceObjects& operator=(const DeviceObjects&) = delete;
  ~DeviceObjects() {
    if (program16 != nullptr) cl.releaseProgram(program16);
    if (kernel16 != nullptr) cl.releaseKernel(kernel16);
    if (kernel32 != nullptr) cl.releaseKernel(kernel32);
    if (program32 != nullptr) cl.releaseProgram(program32);
    if (destination != nullptr) cl.releaseBuffer(destination);
    if (source != nullptr) cl.releaseBuffer(source);
    if (queue != nullptr) cl.releaseQueue(queue);
    if (context != nullptr) cl.releaseContext(context);
  }
};

// A creation call succeeded only with a zero status and a handle; a handle that comes
// with an error status is not trusted (and so not released).
template <class H>
bool created(H handle, cl_int status) {
  return status == CL_SUCCESS && handle != nullptr;
}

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
  DeviceObjects o(*this);
  cl_int st = CL_SUCCESS;

  o.context = context(nullptr, 1, &device, nullptr, nullptr, &st);
  if (!created(o.context, st)) {
    o.context = nullptr;
    return fail(graphicsError("create context", st));
  }
  o.queue = queue(o.context, device, 0, &st);
  if (!created(o.queue, st)) {
    o.queue = nullptr;
    return fail(graphicsError("create queue", st));
  }
  o.source = buffer(o.context, CL_MEM_READ_WRITE, kGraphicsBufferBytes, nullptr, &st);
  if (!created(o.source, st)) {
    o.source = nullptr;
    return fail(graphicsError("allocate source buffer", st));
  }
  o.destination = buffer(o.context, CL_MEM_READ_WRITE, kGraphicsBufferBytes, nullptr, &st);
  if (!created(o.destination, st)) {
    o.destination = nullptr;
    return fail(graphicsError("allocate destination buffer", st));
  }
  const char* src32 = kOpenCLFP32Source.data();
  const std::size_t len32 = kOpenCLFP32Source.size();
  o.program32 = program(o.context, 1, &src32, &len32, &st);
  if (!created(o.program32, st)) {
    o.program32 = nullptr;
    return fail(graphicsError("create program", st));
  }
  if (st = build(o.program32, 1, &device, nullptr, nullptr, nullptr); st != CL_SUCCESS) {
    return fail(graphicsError("compile kernel", st));
  }
  o.kernel32 = kernel(o.program32, "measure", &st);
  if (!created(o.kernel32, st)) {
    o.kernel32 = nullptr;
    return fail(graphicsError("create kernel", st));
  }
  if (st = arg(o.kernel32, 0, sizeof(cl_mem), &o.destination); st != CL_SUCCESS) {
    return fail(graphicsError("set kernel buffer", st));
  }

  // The FP16 kernel is a bonus: any failure here leaves the device without that test.
  if (deviceHasFP16(device)) {
    const char* src16 = kOpenCLFP16Source.data();
    const std::size_t len16 = kOpenCLFP16Source.size();
    cl_program p16 = program(o.context, 1, &src16, &len16, &st);
    if (created(p16, st)) {
      o.program16 = p16;
      if (build(p16, 1, &device, nullptr, nullptr, nullptr) == CL_SUCCESS) {
        cl_kernel k16 = kernel(p16, "measure_fp16", &st);
        if (created(k16, st)) {
          if (arg(k16, 0, sizeof(cl_mem), &o.destination) == CL_SUCCESS) {
            o.kernel16 = k16;
          } else {
            releaseKernel(k16);
          }
        }
      }
    }
  }

  // Host side, built once, outside every timed run.
  const std::vector<std::uint8_t> pattern = graphicsInput();
  std::vector<std::uint8_t> readBack(kGraphicsBufferBytes);
  std::vector<float> output(kGraphicsItems);

  const std::size_t global = kGraphicsItems;
  auto computeOps = [&](cl_kernel k, std::string (*proof)(std::span<const float>)) {
    return GPUOps{[this, &o, k, &global]() -> std::int32_t {
                    cl_int s = dispatch(o.queue, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
                    if (s == CL_SUCCESS) s = finish(o.queue);
                    return s;
                  },
                  [this, &o, &output, proof]() -> std::string {
                    if (read(o.queue, o.destination, CL_TRUE, 0, output.size() * sizeof(float), output.data(), 0,
                             nullptr, nullptr) != CL_SUCCESS) {
                      return {};
                    }
                    return proof(output);
                  }};
  };
  auto readChecksum = [this, &o, &readBack](cl_mem from) -> std::string {
    if (read(o.queue, from, CL_TRUE, 0, readBack.size(), readBack.data(), 0, nullptr, nullptr) != CL_SUCCESS) {
      return {};
    }
    return checksum(readBack);
  };

  GPUOps upload{[this, &o, &pattern]() -> std::int32_t {
                  return write(o.queue, o.source, CL_TRUE, 0, pattern.size(), pattern.data(), 0, nullptr, nullptr);
                },
                [&o, &readChecksum] { return readChecksum(o.source); }};
  GPUOps membw{[this, &o]() -> std::int32_t {
                 cl_int s = copy(o.queue, o.source, o.destination, 0, 0, kGraphicsBufferBytes, 0, nullptr, nullptr);
                 if (s == CL_SUCCESS) s = finish(o.queue);
                 return s;
               },
               [&o, &readChecksum] { return readChecksum(o.destination); }};

  std::optional<GPUOps> fp16;
  if (o.kernel16 != nullptr) fp16 = computeOps(o.kernel16, fp16Proof);
  auto tests =
      graphicsTestList(computeOps(o.kernel32, fp32Proof), std::move(fp16), std::move(upload), std::move(membw));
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

  const GraphicsAssignment pairing = assignGraphics(gpus, devices, selection);
  for (int a : pairing.ambiguous) gpus[static_cast<std::size_t>(a)].Note = "OpenCL match was ambiguous";

  for (std::size_t k = 0; k < handles.size(); ++k) {
    const int a = pairing.assignment[k];
    if (a < 0) continue;
    if (auto e = ctx.err()) {
      out.error = *e;
      return out;
    }
    result::GPUInfo& entry = gpus[static_cast<std::size_t>(a)];
    auto measured = cl->measure(ctx, handles[k].device, entry.ID, opts, warmUp);
    if (!measured) {
      entry.Note = graphicsMeasureNote(measured.error());
      opts.warn(format("graphics %s: %s", entry.Model.c_str(), measured.error().text().c_str()));
      continue;
    }
    entry.Tested = true;
    entry.Note.clear();
    entry.API = "opencl";
    for (auto& r : *measured) out.results.push_back(std::move(r));
  }
  NoteUntested(gpus, selection, "OpenCL device did not match this graphics chip");
  return out;
}

}  // namespace pelmora::bench
