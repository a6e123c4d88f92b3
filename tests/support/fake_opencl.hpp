// A small OpenCL runtime for tests: the 21 entry points the back end uses, over
// platforms and devices a test describes, with faults it can switch on. Device memory is
// host memory; the kernels write the reference output (or a wrong one) directly.
//
// Tests load the library in place of libOpenCL.so.1 and reach its state through the
// exported fakeOpenCL().
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct FakeCLDevice {
  std::string name;
  cl_uint vendor = 0;
  std::string extensions;
  cl_int nameStatus = CL_SUCCESS;
  // Writes the name without its terminating NUL and claims its full length, even when
  // that is more than the caller's buffer.
  bool nameWithoutNul = false;
  // The size claimed for the extension list instead of its real one.
  std::optional<std::size_t> extensionSize;
};

struct FakeCLPlatform {
  std::string name;
  std::vector<FakeCLDevice> gpus;
};

struct FakeCL {
  std::vector<FakeCLPlatform> platforms;
  cl_int platformsStatus = CL_SUCCESS;

  // Faults. nullHandle names a creation that reports success but returns no handle:
  // "context", "queue", "buffer 1", "buffer 2", "fp32 program", "fp32 kernel",
  // "fp16 program", "fp16 kernel".
  std::string nullHandle;
  cl_int buildStatus = CL_SUCCESS;      // FP32 program
  cl_int buildStatusFP16 = CL_SUCCESS;  // FP16 program
  cl_int argStatusFP16 = CL_SUCCESS;
  cl_int runStatusFP16 = CL_SUCCESS;  // every FP16 dispatch
  cl_int copyStatus = CL_SUCCESS;
  bool wrongFP32 = false;  // one output element off by 0.002

  // What happened: creations and releases in order ("create context", "release fp16
  // kernel", ...), objects alive, device names asked for, program sources received.
  std::vector<std::string> log;
  int live = 0;
  std::vector<std::string> nameQueries;
  std::vector<std::string> sources;
  std::vector<std::string> measured;  // device name of every context created
  int misuse = 0;                     // calls with arguments the back end should never pass
};

extern "C" FakeCL* fakeOpenCL();
