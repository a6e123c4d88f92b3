/*
 * Answers OpenCL calls from one process-wide state object that a test fills in beforehand and
 * reads back afterwards. Platform and device handles are addresses inside that state, while
 * contexts, queues, buffers, programs and kernels are heap objects behind a common base, created
 * by make and destroyed by release. A program's source text decides its kind, its kernel inherits
 * that kind, and a dispatch writes precomputed floats into the buffer set as the kernel's
 * argument, from where reads and copies take them. Nothing is compiled or run in the background:
 * work is finished when its call returns.
 */
#include "fake_opencl.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Platform and device handles point into its vectors, so changing the platform or GPU lists can
// invalidate handles already given out. Nothing here locks it.
FakeCL state;

// The virtual destructor makes the type polymorphic, which the dynamic_cast in obj needs, and lets
// release delete a derived object through a base pointer.
struct Obj {
  std::string label;
  virtual ~Obj() = default;
};
struct Ctx : Obj {
  int buffers = 0;
};
struct Queue : Obj {};
struct Mem : Obj {
  std::vector<std::uint8_t> data;
};
struct Prog : Obj {
  bool fp16 = false;
};
struct Kern : Obj {
  bool fp16 = false;
  // Borrowed, not owned: the buffer set here must stay alive until the kernel's last dispatch.
  Mem* out = nullptr;
};

// The label is both the log text and the key for the nullHandle fault. A withheld object is
// neither logged nor counted in live, so it needs no release.
template <class T>
T* make(std::string label, cl_int* err) {
  if (state.nullHandle == label) {
    if (err != nullptr) *err = CL_SUCCESS;
    return nullptr;
  }
  auto* o = new T;
  o->label = std::move(label);
  state.log.push_back("create " + o->label);
  ++state.live;
  if (err != nullptr) *err = CL_SUCCESS;
  return o;
}

// Handles must have been cast from Obj*, which is why the create functions go through static_cast
// first. Null or a live object of another type gives null, which callers count as misuse; a
// released handle must not come here, because the cast reads the object.
template <class T, class H>
T* obj(H handle) {
  return dynamic_cast<T*>(reinterpret_cast<Obj*>(handle));
}

template <class H>
cl_int release(H handle) {
  Obj* o = reinterpret_cast<Obj*>(handle);
  if (o == nullptr) {
    ++state.misuse;
    return CL_INVALID_VALUE;
  }
  // Logged before the delete, since the label lives in the object. There is no reference count:
  // the first release destroys it.
  state.log.push_back("release " + o->label);
  --state.live;
  delete o;
  return CL_SUCCESS;
}

// Built once, on first use. Entry r starts from a = r / 32 and b = a + 1; for r = 32 that is 1 and
// 2, and the first round gives about 1.124 and 2.244.
const std::array<float, 256>& fp32Values() {
  static const std::array<float, 256> v = [] {
    std::array<float, 256> out{};
    for (int r = 0; r < 256; ++r) {
      float a = static_cast<float>(r) * 0.03125f, b = a + 1.0f;
      for (int j = 0; j < 1024; ++j) {
        // fmaf rounds once per step; a separate multiply and add could differ in the last bits,
        // and the loop would carry that on.
        a = std::fmaf(a, 0.999f, 0.125f);
        b = std::fmaf(b, 0.997f, 0.25f);
      }
      out[static_cast<std::size_t>(r)] = a + b;
    }
    return out;
  }();
  return v;
}

cl_int misuse() {
  ++state.misuse;
  return CL_INVALID_VALUE;
}

}  // namespace

extern "C" {

FakeCL* fakeOpenCL() { return &state; }

cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  if (state.platformsStatus != CL_SUCCESS) return state.platformsStatus;
  const auto n = static_cast<cl_uint>(state.platforms.size());
  // Also serves the count-only query with a null array. With three platforms and num_entries 1,
  // one handle is written and the count is still 3.
  for (cl_uint i = 0; platforms != nullptr && i < n && i < num_entries; ++i)
    platforms[i] = reinterpret_cast<cl_platform_id>(&state.platforms[i]);
  if (num_platforms != nullptr) *num_platforms = n;  // how many exist, as the standard says
  return CL_SUCCESS;
}

cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info param, size_t size, void* value, size_t* ret) {
  auto* p = reinterpret_cast<FakeCLPlatform*>(platform);
  if (param != CL_PLATFORM_NAME) return misuse();
  // The size includes the NUL: a three-letter name needs 4 bytes, and a smaller buffer is refused
  // with nothing written.
  const std::size_t need = p->name.size() + 1;
  if (value != nullptr && size < need) return CL_INVALID_VALUE;
  if (value != nullptr) std::memcpy(value, p->name.c_str(), need);
  if (ret != nullptr) *ret = need;
  return CL_SUCCESS;
}

cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries, cl_device_id* devices,
                      cl_uint* num_devices) {
  auto* p = reinterpret_cast<FakeCLPlatform*>(platform);
  if (type != CL_DEVICE_TYPE_GPU) return misuse();
  // No GPUs is an error status, not success with a count of zero, and num_devices stays untouched.
  if (p->gpus.empty()) return CL_DEVICE_NOT_FOUND;
  const auto n = static_cast<cl_uint>(p->gpus.size());
  for (cl_uint i = 0; devices != nullptr && i < n && i < num_entries; ++i)
    devices[i] = reinterpret_cast<cl_device_id>(&p->gpus[i]);
  if (num_devices != nullptr) *num_devices = n;
  return CL_SUCCESS;
}

cl_int clGetDeviceInfo(cl_device_id device, cl_device_info param, size_t size, void* value, size_t* ret) {
  auto* d = reinterpret_cast<FakeCLDevice*>(device);
  switch (param) {
    case CL_DEVICE_NAME: {
      // Recorded before the status check, so failed queries appear too, and asking for the size
      // and then the text adds two entries.
      state.nameQueries.push_back(d->name);
      if (d->nameStatus != CL_SUCCESS) return d->nameStatus;
      if (d->nameWithoutNul) {
        // The copy is clipped to the caller's buffer but the reported length is not: a 10-byte
        // name and a 4-byte buffer give 4 bytes written and 10 reported.
        if (value != nullptr) std::memcpy(value, d->name.data(), std::min(size, d->name.size()));
        if (ret != nullptr) *ret = d->name.size();
        return CL_SUCCESS;
      }
      const std::size_t need = d->name.size() + 1;
      if (value != nullptr && size < need) return CL_INVALID_VALUE;
      if (value != nullptr) std::memcpy(value, d->name.c_str(), need);
      if (ret != nullptr) *ret = need;
      return CL_SUCCESS;
    }
    case CL_DEVICE_VENDOR_ID:
      if (size != sizeof(cl_uint) || value == nullptr) return misuse();
      std::memcpy(value, &d->vendor, sizeof(cl_uint));
      if (ret != nullptr) *ret = sizeof(cl_uint);
      return CL_SUCCESS;
    case CL_DEVICE_EXTENSIONS: {
      const std::size_t real = d->extensions.size() + 1;
      // The claim affects only the size query; the fetch below goes by the real size. With 9
      // characters and a claim of 4, a 4-byte fetch fails because 10 are needed; with a claim of
      // 100, the fetch succeeds and reports 10.
      const std::size_t claimed = d->extensionSize.value_or(real);
      if (value == nullptr) {
        if (ret != nullptr) *ret = claimed;
        return CL_SUCCESS;
      }
      if (size < real) return CL_INVALID_VALUE;
      std::memcpy(value, d->extensions.c_str(), real);
      if (ret != nullptr) *ret = real;
      return CL_SUCCESS;
    }
    default: return misuse();
  }
}

cl_context clCreateContext(const cl_context_properties* props, cl_uint num_devices, const cl_device_id* devices,
                           void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void* user, cl_int* err) {
  if (props != nullptr || num_devices != 1 || devices == nullptr || user != nullptr) {
    *err = misuse();
    return nullptr;
  }
  // Recorded before make runs, so a context withheld by nullHandle is listed as well.
  state.measured.push_back(reinterpret_cast<FakeCLDevice*>(devices[0])->name);
  return reinterpret_cast<cl_context>(static_cast<Obj*>(make<Ctx>("context", err)));
}

cl_command_queue clCreateCommandQueue(cl_context context, cl_device_id, cl_command_queue_properties props,
                                      cl_int* err) {
  if (obj<Ctx>(context) == nullptr || props != 0) {
    *err = misuse();
    return nullptr;
  }
  return reinterpret_cast<cl_command_queue>(static_cast<Obj*>(make<Queue>("queue", err)));
}

cl_mem clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host, cl_int* err) {
  Ctx* c = obj<Ctx>(context);
  if (c == nullptr || flags != CL_MEM_READ_WRITE || host != nullptr || size == 0) {
    *err = misuse();
    return nullptr;
  }
  // Numbers start at 1 in each context and are not reused after a release; a withheld buffer still
  // uses up its number.
  Mem* m = make<Mem>("buffer " + std::to_string(++c->buffers), err);
  // resize zero-fills, so a new buffer reads as zeros until something is written.
  if (m != nullptr) m->data.resize(size);
  return reinterpret_cast<cl_mem>(static_cast<Obj*>(m));
}

cl_program clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings, const size_t* lengths,
                                     cl_int* err) {
  if (obj<Ctx>(context) == nullptr || count != 1 || strings == nullptr || lengths == nullptr) {
    *err = misuse();
    return nullptr;
  }
  // Takes exactly lengths[0] bytes, so the source needs no terminating NUL.
  std::string src(strings[0], lengths[0]);
  state.sources.push_back(src);
  // The name anywhere in the text, even in a comment, makes this an FP16 program; that choice
  // later picks the build status, the kernel name and the output.
  const bool fp16 = src.find("measure_fp16") != std::string::npos;
  Prog* p = make<Prog>(fp16 ? "fp16 program" : "fp32 program", err);
  if (p != nullptr) p->fp16 = fp16;
  return reinterpret_cast<cl_program>(static_cast<Obj*>(p));
}

cl_int clBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id* devices, const char* options,
                      void(CL_CALLBACK*)(cl_program, void*), void* user) {
  Prog* p = obj<Prog>(program);
  if (p == nullptr || num_devices != 1 || devices == nullptr || options != nullptr || user != nullptr) return misuse();
  return p->fp16 ? state.buildStatusFP16 : state.buildStatus;
}

cl_kernel clCreateKernel(cl_program program, const char* name, cl_int* err) {
  Prog* p = obj<Prog>(program);
  if (p == nullptr) {
    *err = misuse();
    return nullptr;
  }
  // A wrong name gets its own status and is not counted as misuse.
  if (std::string(name) != (p->fp16 ? "measure_fp16" : "measure")) {
    *err = CL_INVALID_KERNEL_NAME;
    return nullptr;
  }
  Kern* k = make<Kern>(p->fp16 ? "fp16 kernel" : "fp32 kernel", err);
  if (k != nullptr) k->fp16 = p->fp16;
  return reinterpret_cast<cl_kernel>(static_cast<Obj*>(k));
}

cl_int clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  Kern* k = obj<Kern>(kernel);
  if (k == nullptr || index != 0 || size != sizeof(cl_mem) || value == nullptr) return misuse();
  // Returns before out is set, so a kernel whose argument was refused from the start cannot be
  // dispatched.
  if (k->fp16 && state.argStatusFP16 != CL_SUCCESS) return state.argStatusFP16;
  // value points to the handle, not to the buffer's data. A handle that is not a buffer clears any
  // earlier argument.
  k->out = obj<Mem>(*static_cast<const cl_mem*>(value));
  return k->out != nullptr ? CL_SUCCESS : misuse();
}

cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dim, const size_t* offset,
                              const size_t* global, const size_t* local, cl_uint nwait, const cl_event*,
                              cl_event* event) {
  Kern* k = obj<Kern>(kernel);
  // The output is 65536 floats, so a buffer under 262144 bytes is refused before anything is
  // written.
  if (obj<Queue>(queue) == nullptr || k == nullptr || dim != 1 || offset != nullptr || global == nullptr ||
      global[0] != 65536 || local != nullptr || nwait != 0 || event != nullptr || k->out == nullptr ||
      k->out->data.size() < 65536 * sizeof(float))
    return misuse();
  // A failed dispatch leaves the buffer's old contents in place.
  if (k->fp16 && state.runStatusFP16 != CL_SUCCESS) return state.runStatusFP16;
  float* out = reinterpret_cast<float*>(k->out->data.data());
  const auto& fp32 = fp32Values();
  // Both patterns repeat every 256 elements. Element 300 has remainder 44, so it is 1068 for FP16
  // and fp32[44] otherwise. FP16 results are stored as 32-bit floats too.
  for (std::size_t i = 0; i < 65536; ++i) out[i] = k->fp16 ? static_cast<float>(i % 256 + 1024) : fp32[i % 256];
  // The loop has just rewritten the whole buffer, so the error does not add up over repeated
  // dispatches.
  if (!k->fp16 && state.wrongFP32) out[1000] += 0.002f;
  return CL_SUCCESS;
}

namespace {
// Shared checks for reads and writes. Offset is tested first so that the subtraction cannot wrap:
// in a 16-byte buffer, offset 12 leaves 4 bytes and a size of 8 is refused.
cl_int transfer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size, cl_uint nwait,
                cl_event* event, Mem*& m) {
  m = obj<Mem>(buffer);
  if (obj<Queue>(queue) == nullptr || m == nullptr || blocking != CL_TRUE || nwait != 0 || event != nullptr ||
      offset > m->data.size() || size > m->data.size() - offset)
    return misuse();
  return CL_SUCCESS;
}
}  // namespace

cl_int clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                            const void* ptr, cl_uint nwait, const cl_event*, cl_event* event) {
  Mem* m = nullptr;
  if (cl_int st = transfer(queue, buffer, blocking, offset, size, nwait, event, m); st != CL_SUCCESS) return st;
  std::memcpy(m->data.data() + offset, ptr, size);
  return CL_SUCCESS;
}

cl_int clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                           void* ptr, cl_uint nwait, const cl_event*, cl_event* event) {
  Mem* m = nullptr;
  if (cl_int st = transfer(queue, buffer, blocking, offset, size, nwait, event, m); st != CL_SUCCESS) return st;
  std::memcpy(ptr, m->data.data() + offset, size);
  return CL_SUCCESS;
}

cl_int clEnqueueCopyBuffer(cl_command_queue queue, cl_mem src, cl_mem dst, size_t so, size_t dof, size_t size,
                           cl_uint nwait, const cl_event*, cl_event* event) {
  Mem* s = obj<Mem>(src);
  Mem* d = obj<Mem>(dst);
  if (obj<Queue>(queue) == nullptr || s == nullptr || d == nullptr || nwait != 0 || event != nullptr ||
      so > s->data.size() || size > s->data.size() - so || dof > d->data.size() || size > d->data.size() - dof)
    return misuse();
  // Checked after the arguments, so a bad call still counts as misuse while the copy fault is on.
  if (state.copyStatus != CL_SUCCESS) return state.copyStatus;
  std::memcpy(d->data.data() + dof, s->data.data() + so, size);
  return CL_SUCCESS;
}

// There is never pending work to wait for; only the handle is checked.
cl_int clFinish(cl_command_queue queue) { return obj<Queue>(queue) != nullptr ? CL_SUCCESS : misuse(); }

// Releasing a context does not release what was created from it; each object needs its own call,
// or live stays above zero.
cl_int clReleaseContext(cl_context c) { return release(c); }
cl_int clReleaseCommandQueue(cl_command_queue q) { return release(q); }
cl_int clReleaseMemObject(cl_mem m) { return release(m); }
cl_int clReleaseProgram(cl_program p) { return release(p); }
#ifndef FAKE_OPENCL_WITHOUT_RELEASE_KERNEL
// With the macro defined the library does not define this function, so a symbol lookup in it finds
// none.
cl_int clReleaseKernel(cl_kernel k) { return release(k); }
#endif

}  // extern "C"
