// The OpenCL back end against a real runtime: PoCL, whose device is the processor.
// Normal runs skip CPU devices, so these tests call measure on the PoCL device directly.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "bench/gpu/opencl.hpp"
#include "result/gpu_proof.hpp"

using namespace pelmora;
using namespace pelmora::bench;

namespace {

struct Runtime {
  OpenCLLoader lib;
  OpenCL cl;
  cl_device_id device = nullptr;
  std::string deviceName;
  bool anyGPU = false;
};

// The runtime and its first device of any type; a reason in skip when there is none.
std::optional<Runtime> openRuntime(std::string& skip) {
  // The ICD loader keeps its platform list in memory it does not free when it is
  // unloaded, which the leak checker reports for every load. One reference held for the
  // whole test program, and never given back, keeps it loaded through the leak check at
  // exit, so only genuine leaks are reported.
  static void* const pin = ::dlopen(kOpenCLLibrary, RTLD_NOW | RTLD_LOCAL);
  (void)pin;
  auto lib = openCLLibrary();
  if (!lib) {
    skip = "no OpenCL runtime (" + lib.error().text() + "); install ocl-icd-libopencl1 and pocl-opencl-icd";
    return std::nullopt;
  }
  auto cl = OpenCL::resolve(*lib);
  if (!cl) {
    skip = "OpenCL runtime incomplete: " + cl.error().text();
    return std::nullopt;
  }
  Runtime rt{std::move(*lib), *cl};
  cl_platform_id platforms[32];
  cl_uint n = 0;
  if (rt.cl.platforms(32, platforms, &n) != CL_SUCCESS || n == 0) {
    skip = "the OpenCL runtime lists no platform; install pocl-opencl-icd";
    return std::nullopt;
  }
  for (cl_uint p = 0; p < std::min<cl_uint>(n, 32); ++p) {
    cl_device_id ids[32];
    cl_uint count = 0;
    if (rt.cl.devices(platforms[p], CL_DEVICE_TYPE_GPU, 32, ids, &count) == CL_SUCCESS && count > 0) rt.anyGPU = true;
    if (rt.device == nullptr && rt.cl.devices(platforms[p], CL_DEVICE_TYPE_ALL, 32, ids, &count) == CL_SUCCESS &&
        count > 0) {
      rt.device = ids[0];
      char name[512] = {};
      rt.cl.deviceInfo(ids[0], CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
      rt.deviceName = name;
    }
  }
  if (rt.device == nullptr) {
    skip = "the OpenCL runtime has no device";
    return std::nullopt;
  }
  return rt;
}

#define OPEN_RUNTIME(rt)        \
  std::string skip_;            \
  auto rt = openRuntime(skip_); \
  if (!rt) GTEST_SKIP() << skip_

// Builds one kernel, runs it once over 65536 items and reads the output back.
std::vector<float> runKernel(const Runtime& rt, std::string_view source, const char* name) {
  const OpenCL& cl = rt.cl;
  cl_int st = 0;
  cl_device_id dev = rt.device;
  cl_context ctx = cl.context(nullptr, 1, &dev, nullptr, nullptr, &st);
  EXPECT_EQ(st, CL_SUCCESS);
  cl_command_queue q = cl.queue(ctx, dev, 0, &st);
  cl_mem out = cl.buffer(ctx, CL_MEM_READ_WRITE, kGraphicsItems * sizeof(float), nullptr, &st);
  const char* src = source.data();
  std::size_t len = source.size();
  cl_program prog = cl.program(ctx, 1, &src, &len, &st);
  EXPECT_EQ(st, CL_SUCCESS);
  st = cl.build(prog, 1, &dev, nullptr, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    using BuildInfo = decltype(&::clGetProgramBuildInfo);
    if (auto f = rt.lib.lib.sym<BuildInfo>("clGetProgramBuildInfo")) {
      char log[8192] = {};
      f(prog, dev, CL_PROGRAM_BUILD_LOG, sizeof log - 1, log, nullptr);
      ADD_FAILURE() << name << " did not build (" << st << "):\n" << log;
    }
  }
  std::vector<float> host(kGraphicsItems, -1.0f);
  cl_kernel k = cl.kernel(prog, name, &st);
  if (st == CL_SUCCESS) {
    EXPECT_EQ(cl.arg(k, 0, sizeof(cl_mem), &out), CL_SUCCESS);
    const std::size_t global = kGraphicsItems;
    EXPECT_EQ(cl.dispatch(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(cl.finish(q), CL_SUCCESS);
    EXPECT_EQ(cl.read(q, out, CL_TRUE, 0, host.size() * sizeof(float), host.data(), 0, nullptr, nullptr), CL_SUCCESS);
    cl.releaseKernel(k);
  }
  cl.releaseProgram(prog);
  cl.releaseBuffer(out);
  cl.releaseQueue(q);
  cl.releaseContext(ctx);
  return host;
}

}  // namespace

TEST(OpenCLRuntime, FP32KernelBuildsAndComputesTheExactReference) {
  OPEN_RUNTIME(rt);
  auto out = runKernel(*rt, kOpenCLFP32Source, "measure");
  const auto& want = fp32Expected();
  std::size_t exact = 0;
  for (std::size_t i = 0; i < out.size(); ++i) exact += out[i] == want[i % 256];
  // OpenCL's fma rounds once, like the reference: every element is bit-for-bit the same.
  EXPECT_EQ(exact, out.size());
  EXPECT_EQ(fp32Proof(out), result::GPUProof("gpu.fp32/v1"));
}

TEST(OpenCLRuntime, FP16KernelWhenTheDeviceOffersIt) {
  OPEN_RUNTIME(rt);
  // PoCL's CPU device lacks cl_khr_fp16 on many processors, and then refuses half
  // variables outright; measure then runs three tests (see the test below).
  if (!rt->cl.deviceHasFP16(rt->device)) GTEST_SKIP() << rt->deviceName << " does not offer cl_khr_fp16";
  auto out = runKernel(*rt, kOpenCLFP16Source, "measure_fp16");
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], static_cast<float>(i % 256 + 1024)) << i;
  }
  EXPECT_EQ(fp16Proof(out), result::GPUProof("gpu.fp16/v1"));
}

TEST(OpenCLRuntime, MeasureReturnsProvenResults) {
  OPEN_RUNTIME(rt);
  std::vector<std::string> announced;
  GraphicsOptions opts;
  opts.Progress = [&](const result::TestInfo& row) { announced.push_back(row.ID); };
  auto got = rt->cl.measure(Context::background(), rt->device, 7, opts);
  ASSERT_TRUE(got.has_value()) << got.error().text();

  std::vector<std::string> want = {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"};
  if (rt->cl.deviceHasFP16(rt->device)) want.insert(want.begin() + 1, "gpu.fp16/v1");
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r.Test);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(announced, want);
  for (const auto& r : *got) {
    EXPECT_EQ(r.Proof, result::GPUProof(r.Test)) << r.Test;
    EXPECT_EQ(r.Device, 7);
    EXPECT_EQ(r.Threads, 1);
    ASSERT_TRUE(r.Samples.has_value());
    EXPECT_EQ(r.Samples->size(), 3u);
    std::cout << "[ figures  ] " << rt->deviceName << " " << r.Test << " median " << r.Value << " " << r.Unit
              << " samples";
    for (double s : *r.Samples) std::cout << " " << s;
    std::cout << " duration " << r.DurationMS << " ms\n";
  }
}

TEST(OpenCLRuntime, WithoutAGPUEveryWantedEntryIsNoted) {
  OPEN_RUNTIME(rt);
  if (rt->anyGPU) GTEST_SKIP() << "this machine has an OpenCL GPU device";
  std::vector<result::GPUInfo> gpus(3);
  gpus[0].ID = 0, gpus[0].Model = "Intel UHD Graphics 630", gpus[0].VendorID = "8086";
  gpus[1].ID = 1, gpus[1].Model = "NVIDIA GeForce RTX 3070", gpus[1].VendorID = "10de";
  gpus[2].ID = 2, gpus[2].Model = "virtio", gpus[2].Kind = "virtual";
  std::vector<std::string> warnings;
  GraphicsOptions opts;
  opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto out = benchmarkOpenCL(Context::background(), gpus, "all", opts);
  EXPECT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(gpus[0].Note, "OpenCL found no graphics device");
  EXPECT_EQ(gpus[1].Note, "OpenCL found no graphics device");
  EXPECT_EQ(gpus[2].Note, "");
  EXPECT_FALSE(gpus[0].Tested || gpus[1].Tested);
  EXPECT_TRUE(warnings.empty());
}
