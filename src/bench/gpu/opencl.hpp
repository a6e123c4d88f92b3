// The OpenCL compute back end.
//
// The OpenCL loader is opened at run time, never linked, so the program runs on
// machines without it. The entry points are called through the types of the Khronos
// headers.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/dynlib.hpp"
#include "bench/gpu/graphics.hpp"
#include "bench/gpu/reference.hpp"

namespace pelmora::bench {

// The OpenCL loader's file name.
inline constexpr const char* kOpenCLLibrary = "libOpenCL.so.1";

// The opened loader: symbol lookup by name, and close (also done on destruction).
struct OpenCLLoader {
  DynLib lib;
  Result<void*> symbol(const char* name) const { return lib.lookup(name); }
  void close() { lib.reset(); }
};

// Opens the OpenCL loader with immediate symbol binding. Fails with
// "OpenCL runtime unavailable: <loader's message>". Tests pass another library.
Result<OpenCLLoader> openCLLibrary(const char* name = kOpenCLLibrary);

// Every entry point the back end calls, as X(field, symbol), in lookup order.
#define PELMORA_OPENCL_ENTRY_POINTS(X)   \
  X(platforms, clGetPlatformIDs)         \
  X(platformInfo, clGetPlatformInfo)     \
  X(devices, clGetDeviceIDs)             \
  X(deviceInfo, clGetDeviceInfo)         \
  X(context, clCreateContext)            \
  X(queue, clCreateCommandQueue)         \
  X(buffer, clCreateBuffer)              \
  X(program, clCreateProgramWithSource)  \
  X(build, clBuildProgram)               \
  X(kernel, clCreateKernel)              \
  X(arg, clSetKernelArg)                 \
  X(dispatch, clEnqueueNDRangeKernel)    \
  X(write, clEnqueueWriteBuffer)         \
  X(read, clEnqueueReadBuffer)           \
  X(copy, clEnqueueCopyBuffer)           \
  X(finish, clFinish)                    \
  X(releaseContext, clReleaseContext)    \
  X(releaseQueue, clReleaseCommandQueue) \
  X(releaseBuffer, clReleaseMemObject)   \
  X(releaseProgram, clReleaseProgram)    \
  X(releaseKernel, clReleaseKernel)

// The OpenCL entry points, one field per function, and the operations built on them.
struct OpenCL {
#define PELMORA_OPENCL_FIELD(field, symbol) decltype(&::symbol) field = nullptr;
  PELMORA_OPENCL_ENTRY_POINTS(PELMORA_OPENCL_FIELD)
#undef PELMORA_OPENCL_FIELD

  // One device found, kept beside its OpenCLDevice record at the same index.
  struct Handle {
    cl_device_id device = nullptr;
  };

  // Fills the table from the loader in table order; the first missing symbol's lookup
  // error comes back unchanged.
  static Result<OpenCL> resolve(const OpenCLLoader& lib);

  // Whether the device's extension list names cl_khr_fp16.
  bool deviceHasFP16(cl_device_id device) const;

  // Sets up the device, runs its tests (FP32, FP16 when the device offers it, upload,
  // memory bandwidth) and releases everything it created. warmUp is the least untimed
  // warm-up per test.
  Result<std::vector<result::Result>> measure(const Context& ctx, cl_device_id device, int id,
                                              const GraphicsOptions& opts,
                                              std::chrono::nanoseconds warmUp = kGraphicsWarmUp) const;
};

// "<label> (OpenCL status <status>)".
Error graphicsError(std::string_view label, cl_int status);

// Measures the wanted entries through the OpenCL runtime. Fails only when the runtime
// cannot be used ("OpenCL runtime unavailable: ...", or a missing entry point) or when
// the context is cancelled between devices; per-device trouble becomes a note.
GraphicsOutcome benchmarkOpenCL(const Context& ctx, std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                const GraphicsOptions& opts);

// The same through the named library and with the given warm-up (tests load a fake
// runtime and keep their runs short).
GraphicsOutcome benchmarkOpenCLWith(const char* library, std::chrono::nanoseconds warmUp, const Context& ctx,
                                    std::vector<result::GPUInfo>& gpus, const std::string& selection,
                                    const GraphicsOptions& opts);

}  // namespace pelmora::bench
