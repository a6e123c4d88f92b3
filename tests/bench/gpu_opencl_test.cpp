// The OpenCL back end against a fake runtime that describes its own platforms and
// devices and can misbehave on request.
#include <gtest/gtest.h>

#include <chrono>

#include "bench/gpu/opencl.hpp"
#include "fake_opencl.hpp"
#include "result/gpu_proof.hpp"

#include "graphics_support.hpp"

using namespace pelmora;
using namespace pelmora::bench;
using result::GPUInfo;

namespace {

// Runs the whole OpenCL benchmark path against a loadable library whose answers the tests control.
// A test describes platforms, devices and faults in the object that fake() returns, calls run(),
// then compares the results, the changed GPU entries, the warnings, the announced rows and the
// fake's own records. That object is shared by the whole program, so each scenario must start by
// assigning FakeCL{} to it, before platforms or faults are set: SetUp does this for the first one,
// and tests with several scenarios repeat it themselves.
constexpr std::chrono::nanoseconds kNoWarmUp{0};

// The reference leads to the runtime's own state, so a change made through it alters what the next
// OpenCL call answers. lib must be initialised before state, because the pointer comes from a
// function found in it.
FakeCL& fake() {
  // Held open for the whole test program, so the runtime's state outlives each
  // benchmark's own open and close of the same library.
  static DynLib lib = [] {
    auto l = DynLib::open(PELMORA_FAKE_OPENCL);
    // An exception here leaves the static uninitialised, so the next call tries the load again and
    // each test that needs the fake fails with the loader's text.
    if (!l) throw std::runtime_error(l.error().text());
    return std::move(*l);
  }();
  // sym finds the function and the trailing parentheses call it, once for the program. The type
  // given here is not checked against the library, so it must agree with the function's real
  // signature.
  static FakeCL* state = lib.sym<FakeCL* (*)()>("fakeOpenCL")();
  return *state;
}

using pelmora::testing::gpu;

// The defaults describe a device that passes everything: with cl_khr_fp16 in the list a run yields
// all of kFour, and a test takes away only what it is about. Vendor 0 leaves the name as the means
// of telling devices apart.
FakeCLDevice device(std::string name, cl_uint vendor = 0, std::string ext = "cl_khr_fp64 cl_khr_fp16") {
  FakeCLDevice d;
  d.name = std::move(name);
  d.vendor = vendor;
  d.extensions = std::move(ext);
  return d;
}

// The order matters as much as the content, since these lists are compared whole with results and
// announcements. kThree is the same sequence with the FP16 row left out.
const std::vector<std::string> kFour = {"gpu.fp32/v1", "gpu.fp16/v1", "gpu.upload/v1", "gpu.membw/v1"};
const std::vector<std::string> kThree = {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"};

// Keeps order and duplicates, so comparing the returned list also catches a test that ran twice or
// out of turn.
std::vector<std::string> ids(const std::vector<result::Result>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Test);
  return out;
}

// GoogleTest builds a new fixture object for each test, so the two vectors start empty there, but
// a loop over cases inside one test has to clear them itself.
class OpenCLBackEnd : public ::testing::Test {
 protected:
  // Assigns over the existing object instead of making another, because fake() and the loaded
  // library keep using the same address.
  void SetUp() override { fake() = FakeCL{}; }
  // Looks at the counts of the last scenario only, since assigning FakeCL{} starts them afresh.
  // Loops over fault cases therefore check live themselves before the next reset.
  void TearDown() override {
    EXPECT_EQ(fake().live, 0) << "objects left alive";
    EXPECT_EQ(fake().misuse, 0) << "calls with unexpected arguments";
  }

  // The entries are taken by reference because the benchmark reports through them as well: Tested,
  // API and Note are written there, while measurements come back in the outcome.
  GraphicsOutcome run(std::vector<GPUInfo>& gpus, const std::string& selection = "all",
                      const Context& ctx = Context::background()) {
    return benchmarkOpenCLWith(PELMORA_FAKE_OPENCL, kNoWarmUp, ctx, gpus, selection, opts);
  }

  std::vector<std::string> warnings;
  std::vector<std::string> announced;
  // The callbacks are matched by position, Progress first and Warn second. Both capture this and
  // append to the vectors above; a test may replace one before calling run().
  GraphicsOptions opts{[this](const result::TestInfo& row) { announced.push_back(row.ID); },
                       [this](const std::string& w) { warnings.push_back(w); }};
};

}  // namespace

TEST(OpenCLError, Format) {
  EXPECT_EQ(graphicsError("create queue", -6).text(), "create queue (OpenCL status -6)");
  EXPECT_EQ(graphicsError("gpu.membw/v1", -5).text(), "gpu.membw/v1 (OpenCL status -5)");
  // Status 0 is a real case: a create call can hand back a null handle while reporting success,
  // and the message must still name the step.
  EXPECT_EQ(graphicsError("create context", 0).text(), "create context (OpenCL status 0)");
}

// Checks the same failure at two levels, the loader alone and the full benchmark, so that the text
// is known to pass through unchanged.
TEST_F(OpenCLBackEnd, MissingLoaderIsRuntimeUnavailable) {
  auto lib = openCLLibrary("libpelmora-no-opencl.so.1");
  ASSERT_FALSE(lib.has_value());
  EXPECT_TRUE(lib.error().text().starts_with("OpenCL runtime unavailable: ")) << lib.error().text();
  EXPECT_NE(lib.error().text().find("libpelmora-no-opencl.so.1"), std::string::npos);

  std::vector<GPUInfo> gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de")};
  auto out = benchmarkOpenCLWith("libpelmora-no-opencl.so.1", kNoWarmUp, Context::background(), gpus, "all", opts);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), lib.error().text());
  // The note is the short form: it keeps the part before the colon and drops the loader's detail,
  // which stays in the error text.
  EXPECT_EQ(graphicsFailureNote(*out.error), "OpenCL runtime unavailable");
  EXPECT_EQ(gpus[0].Note, "");  // the caller decides the notes
}

// A library that loads but lacks a function is a different failure from no library at all, so its
// message must name the function and must not carry the "unavailable" prefix.
TEST_F(OpenCLBackEnd, MissingEntryPointIsTheLookupError) {
  std::vector<GPUInfo> gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de")};
  auto out = benchmarkOpenCLWith(PELMORA_FAKE_OPENCL_INCOMPLETE, kNoWarmUp, Context::background(), gpus, "all", opts);
  ASSERT_TRUE(out.error.has_value());
  // This name is the last of the 21 listed in the next test, so a check that gave up before the
  // end of the table would not find it missing.
  EXPECT_NE(out.error->text().find("clReleaseKernel"), std::string::npos) << out.error->text();
  EXPECT_FALSE(out.error->text().starts_with("OpenCL runtime unavailable")) << out.error->text();
  EXPECT_EQ(gpus[0].Note, "");
}

TEST_F(OpenCLBackEnd, ResolveFillsTheTableInOrder) {
  auto lib = openCLLibrary(PELMORA_FAKE_OPENCL);
  ASSERT_TRUE(lib.has_value());
  auto cl = OpenCL::resolve(*lib);
  ASSERT_TRUE(cl.has_value()) << cl.error().text();
  // The fields have different function pointer types; casting them to void* lets one loop compare
  // them all with plain symbol lookups.
  const std::pair<void*, const char*> fields[] = {
      {reinterpret_cast<void*>(cl->platforms), "clGetPlatformIDs"},
      {reinterpret_cast<void*>(cl->platformInfo), "clGetPlatformInfo"},
      {reinterpret_cast<void*>(cl->devices), "clGetDeviceIDs"},
      {reinterpret_cast<void*>(cl->deviceInfo), "clGetDeviceInfo"},
      {reinterpret_cast<void*>(cl->context), "clCreateContext"},
      {reinterpret_cast<void*>(cl->queue), "clCreateCommandQueue"},
      {reinterpret_cast<void*>(cl->buffer), "clCreateBuffer"},
      {reinterpret_cast<void*>(cl->program), "clCreateProgramWithSource"},
      {reinterpret_cast<void*>(cl->build), "clBuildProgram"},
      {reinterpret_cast<void*>(cl->kernel), "clCreateKernel"},
      {reinterpret_cast<void*>(cl->arg), "clSetKernelArg"},
      {reinterpret_cast<void*>(cl->dispatch), "clEnqueueNDRangeKernel"},
      {reinterpret_cast<void*>(cl->write), "clEnqueueWriteBuffer"},
      {reinterpret_cast<void*>(cl->read), "clEnqueueReadBuffer"},
      {reinterpret_cast<void*>(cl->copy), "clEnqueueCopyBuffer"},
      {reinterpret_cast<void*>(cl->finish), "clFinish"},
      {reinterpret_cast<void*>(cl->releaseContext), "clReleaseContext"},
      {reinterpret_cast<void*>(cl->releaseQueue), "clReleaseCommandQueue"},
      {reinterpret_cast<void*>(cl->releaseBuffer), "clReleaseMemObject"},
      {reinterpret_cast<void*>(cl->releaseProgram), "clReleaseProgram"},
      {reinterpret_cast<void*>(cl->releaseKernel), "clReleaseKernel"},
  };
  for (const auto& [field, name] : fields) {
    EXPECT_NE(field, nullptr) << name;
    // A non-null pointer could still belong to the wrong function. Looking the name up again
    // catches a field bound to another entry point.
    EXPECT_EQ(field, lib->lib.symbol(name)) << name;
  }
}

// Having no device to offer is not an error: in each case the outcome carries none, and the
// explanation is left as a note on the entries.
TEST_F(OpenCLBackEnd, NoUsableDeviceNotesEveryWantedEntry) {
  struct Case {
    const char* name;
    std::function<void(FakeCL&)> setup;
  } cases[] = {
      {"no platform", [](FakeCL&) {}},
      {"platform query fails",
       [](FakeCL& f) {
         f.platforms.push_back({"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}});
         // The platform and its GPU are in order, so the failing status alone must be what keeps
         // them from being used.
         f.platformsStatus = CL_OUT_OF_HOST_MEMORY;
       }},
      {"platform without GPU", [](FakeCL& f) { f.platforms.push_back({"Portable Computing Language", {}}); }},
      {"device name unreadable",
       [](FakeCL& f) {
         f.platforms.push_back({"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}});
         // A device whose name cannot be read counts as absent, which is why the expected note is
         // "found no graphics device" and not "did not match".
         f.platforms[0].gpus[0].nameStatus = CL_INVALID_VALUE;
       }},
  };
  for (const auto& c : cases) {
    fake() = FakeCL{};
    c.setup(fake());
    // One entry for each rule: a real chip receives the note, a virtual one is not wanted and
    // stays blank, and one that already has a note keeps it.
    std::vector<GPUInfo> gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de", "discrete"),
                                 gpu(1, "virtio", "1af4", "virtual"),
                                 gpu(2, "Intel UHD Graphics 630", "8086", "integrated")};
    gpus[2].Note = "earlier note";
    auto out = run(gpus);
    EXPECT_FALSE(out.error.has_value()) << c.name;
    EXPECT_TRUE(out.results.empty()) << c.name;
    EXPECT_EQ(gpus[0].Note, "OpenCL found no graphics device") << c.name;
    EXPECT_EQ(gpus[1].Note, "") << c.name;
    EXPECT_EQ(gpus[2].Note, "earlier note") << c.name;
    EXPECT_TRUE(fake().measured.empty()) << c.name;
  }
}

TEST_F(OpenCLBackEnd, OnlyTheSecondPlatformHasAGPU) {
  fake().platforms = {{"Portable Computing Language", {}},
                      {"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}}};
  // The GPU that OpenCL offers belongs to the second entry, so results must carry that entry's ID,
  // 1, although it is the only device found.
  std::vector<GPUInfo> gpus = {gpu(0, "Intel UHD Graphics 630", "8086"), gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  auto out = run(gpus);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(ids(out.results), kFour);
  for (const auto& r : out.results) {
    EXPECT_EQ(r.Device, 1);
    EXPECT_EQ(r.Proof, result::GPUProof(r.Test));
    EXPECT_EQ(r.Samples->size(), 3u);
  }
  EXPECT_TRUE(gpus[1].Tested);
  EXPECT_EQ(gpus[1].API, "opencl");
  EXPECT_EQ(gpus[1].Note, "");
  EXPECT_FALSE(gpus[0].Tested);
  // A device was found here, just not this one, so the wording differs from the case where OpenCL
  // offers nothing.
  EXPECT_EQ(gpus[0].Note, "OpenCL device did not match this graphics chip");
  EXPECT_EQ(announced, kFour);
  EXPECT_TRUE(warnings.empty());
  // The kernels went to the runtime byte for byte.
  EXPECT_EQ(fake().sources, (std::vector<std::string>{std::string(kOpenCLFP32Source), std::string(kOpenCLFP16Source)}));
}

TEST_F(OpenCLBackEnd, AtMost32PlatformsAnd32DevicesAreConsidered) {
  // 40 GPUs on one platform: the one that matches is the 36th, beyond the limit.
  for (int i = 0; i < 40; ++i) {
    // The platform is added on the first pass only; all 40 devices then go into that one platform.
    if (i == 0) fake().platforms.push_back({"Fake Platform", {}});
    fake().platforms[0].gpus.push_back(device("Fake GPU " + std::to_string(i)));
  }
  std::vector<GPUInfo> gpus = {gpu(0, "Fake GPU 35")};
  auto out = run(gpus);
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(fake().nameQueries.size(), 32u);
  // Devices count from 0, so the 32 that are asked end with number 31, and number 35 is never
  // seen.
  EXPECT_EQ(fake().nameQueries.back(), "Fake GPU 31");
  EXPECT_EQ(gpus[0].Note, "OpenCL device did not match this graphics chip");

  // Within the limit it is found and measured.
  fake().nameQueries.clear();
  // Number 31 is the last one inside the limit, which pins the boundary from the other side.
  gpus = {gpu(0, "Fake GPU 31")};
  out = run(gpus);
  EXPECT_EQ(ids(out.results), kFour);
  EXPECT_EQ(fake().measured, std::vector<std::string>{"Fake GPU 31"});

  // 40 platforms with one GPU each: the last eight are never asked.
  fake() = FakeCL{};
  for (int i = 0; i < 40; ++i)
    fake().platforms.push_back({"Platform " + std::to_string(i), {device("Chip " + std::to_string(i))}});
  gpus = {gpu(0, "Chip 39")};
  out = run(gpus);
  EXPECT_TRUE(out.results.empty());
  // With one device per platform, 32 name queries mean platforms 0 to 31 were visited, so "Chip
  // 39" cannot match.
  EXPECT_EQ(fake().nameQueries.size(), 32u);
  EXPECT_EQ(gpus[0].Note, "OpenCL device did not match this graphics chip");
}

// The same card appears on two platforms in both halves. Clover gives way to the vendor's
// platform, so one candidate remains and is measured; rusticl does not give way, so two remain and
// neither is measured.
TEST_F(OpenCLBackEnd, TranslationPlatformStepsAsideAndTwoNativeOnesAreAmbiguous) {
  fake().platforms = {{"Clover", {device("AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.7, DRM 3.49)", 0x1002)}},
                      {"AMD Accelerated Parallel Processing", {device("AMD Radeon RX 6800", 0x1002)}}};
  std::vector<GPUInfo> gpus = {gpu(0, "AMD Radeon RX 6800", "1002")};
  auto out = run(gpus);
  EXPECT_EQ(ids(out.results), kFour);
  EXPECT_EQ(fake().measured, std::vector<std::string>{"AMD Radeon RX 6800"});
  EXPECT_TRUE(gpus[0].Tested);
  EXPECT_EQ(gpus[0].Note, "");

  fake() = FakeCL{};
  fake().platforms = {{"AMD Accelerated Parallel Processing", {device("AMD Radeon RX 6800", 0x1002)}},
                      {"rusticl", {device("AMD Radeon RX 6800 (radeonsi, navi21)", 0x1002)}}};
  gpus = {gpu(0, "AMD Radeon RX 6800", "1002")};
  out = run(gpus);
  EXPECT_TRUE(out.results.empty());
  EXPECT_TRUE(fake().measured.empty());
  EXPECT_FALSE(gpus[0].Tested);
  // This note also shows that the name with the bracketed driver details matched the plain model;
  // otherwise there would have been a single candidate.
  EXPECT_EQ(gpus[0].Note, "OpenCL match was ambiguous");
}

// Each case breaks one step of an otherwise working device. The failure must stay with the device:
// a warning and a note, but no error for the whole run.
TEST_F(OpenCLBackEnd, DeviceFailuresBecomeNotesAndWarnings) {
  const std::string model = "NVIDIA GeForce RTX 3070";
  struct Case {
    const char* name;
    // Applied after the reset and the platform set-up, since the reset would wipe it out.
    std::function<void(FakeCL&)> fault;
    std::string error;  // the warning's tail
    std::string note;
  } cases[] = {
      {"context null", [](FakeCL& f) { f.nullHandle = "context"; }, "create context (OpenCL status 0)",
       "graphics test failed"},
      {"queue null", [](FakeCL& f) { f.nullHandle = "queue"; }, "create queue (OpenCL status 0)",
       "graphics test failed"},
      {"source buffer null", [](FakeCL& f) { f.nullHandle = "buffer 1"; }, "allocate source buffer (OpenCL status 0)",
       "graphics test failed"},
      {"destination buffer null", [](FakeCL& f) { f.nullHandle = "buffer 2"; },
       "allocate destination buffer (OpenCL status 0)", "graphics test failed"},
      {"program null", [](FakeCL& f) { f.nullHandle = "fp32 program"; }, "create program (OpenCL status 0)",
       "graphics test failed"},
      {"build fails", [](FakeCL& f) { f.buildStatus = CL_BUILD_PROGRAM_FAILURE; }, "compile kernel (OpenCL status -11)",
       "graphics test failed"},
      {"kernel null", [](FakeCL& f) { f.nullHandle = "fp32 kernel"; }, "create kernel (OpenCL status 0)",
       "graphics test failed"},
      {"wrong FP32 output", [](FakeCL& f) { f.wrongFP32 = true; }, "gpu.fp32/v1: reference output did not match",
       "graphics test gave wrong results"},
      {"copy fails", [](FakeCL& f) { f.copyStatus = CL_OUT_OF_RESOURCES; }, "gpu.membw/v1 (OpenCL status -5)",
       "graphics test failed"},
  };
  for (const auto& c : cases) {
    fake() = FakeCL{};
    // Warnings live in the fixture and not in the fake, so resetting the fake does not empty them.
    warnings.clear();
    fake().platforms = {{"NVIDIA CUDA", {device(model, 0x10de)}}};
    c.fault(fake());
    std::vector<GPUInfo> gpus = {gpu(0, model, "10de")};
    auto out = run(gpus);
    EXPECT_FALSE(out.error.has_value()) << c.name;
    // In the "copy fails" case the memory bandwidth test is the last of the four, so earlier tests
    // had already run. Their figures are dropped too: a device gives a full set or nothing.
    EXPECT_TRUE(out.results.empty()) << c.name;
    EXPECT_EQ(warnings, std::vector<std::string>{"graphics " + model + ": " + c.error}) << c.name;
    EXPECT_EQ(gpus[0].Note, c.note) << c.name;
    EXPECT_FALSE(gpus[0].Tested) << c.name;
    EXPECT_EQ(gpus[0].API, "") << c.name;
    EXPECT_EQ(fake().live, 0) << c.name;
  }
}

// A null program or a failed build costs the device everything when it concerns FP32, but here it
// costs one row: the other three are still returned, without a warning.
TEST_F(OpenCLBackEnd, FP16TroubleOnlyDropsThatTest) {
  struct Case {
    const char* name;
    std::function<void(FakeCLDevice&, FakeCL&)> fault;
  } cases[] = {
      {"no extension", [](FakeCLDevice& d, FakeCL&) { d.extensions = "cl_khr_fp64"; }},
      {"empty extension list", [](FakeCLDevice& d, FakeCL&) { d.extensions = ""; }},
      {"extension size zero", [](FakeCLDevice& d, FakeCL&) { d.extensionSize = 0; }},
      {"extension list above 1 MiB", [](FakeCLDevice& d, FakeCL&) { d.extensionSize = 1048577; }},
      {"program null", [](FakeCLDevice&, FakeCL& f) { f.nullHandle = "fp16 program"; }},
      {"build fails", [](FakeCLDevice&, FakeCL& f) { f.buildStatusFP16 = CL_BUILD_PROGRAM_FAILURE; }},
      {"kernel null", [](FakeCLDevice&, FakeCL& f) { f.nullHandle = "fp16 kernel"; }},
      {"argument fails", [](FakeCLDevice&, FakeCL& f) { f.argStatusFP16 = CL_INVALID_MEM_OBJECT; }},
      {"first run fails", [](FakeCLDevice&, FakeCL& f) { f.runStatusFP16 = CL_OUT_OF_RESOURCES; }},
  };
  for (const auto& c : cases) {
    fake() = FakeCL{};
    warnings.clear();
    announced.clear();
    fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}}};
    // Hands over the device stored in the platform list, because the fake works from that copy and
    // a change to a separate FakeCLDevice would have no effect.
    c.fault(fake().platforms[0].gpus[0], fake());
    std::vector<GPUInfo> gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de")};
    auto out = run(gpus);
    EXPECT_EQ(ids(out.results), kThree) << c.name;
    EXPECT_TRUE(warnings.empty()) << c.name;
    EXPECT_TRUE(gpus[0].Tested) << c.name;
    EXPECT_EQ(fake().live, 0) << c.name;
    // A kernel that failed only when it ran was announced all the same.
    if (std::string_view(c.name) == "first run fails")
      EXPECT_EQ(announced, kFour);
    else
      EXPECT_EQ(announced, kThree) << c.name;
  }
}

TEST_F(OpenCLBackEnd, ReleaseOrder) {
  fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}}};
  std::vector<GPUInfo> gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de")};
  run(gpus);
  // Teardown runs backwards through creation except for the FP16 pair, whose program goes before
  // its kernel. OpenCL permits that, as a program stays alive while kernels made from it exist.
  // The log is compared whole, so any reordering fails here.
  const std::vector<std::string> all = {
      "create context",       "create queue",        "create buffer 1",     "create buffer 2",
      "create fp32 program",  "create fp32 kernel",  "create fp16 program", "create fp16 kernel",
      "release fp16 program", "release fp16 kernel", "release fp32 kernel", "release fp32 program",
      "release buffer 2",     "release buffer 1",    "release queue",       "release context"};
  EXPECT_EQ(fake().log, all);

  // A FP16 kernel whose argument cannot be set goes at once.
  fake() = FakeCL{};
  fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}}};
  fake().argStatusFP16 = CL_INVALID_MEM_OBJECT;
  gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de")};
  run(gpus);
  // The same 16 entries as above with only the FP16 pair swapped: on this path the kernel is
  // released before its program.
  const std::vector<std::string> dropped = {
      "create context",      "create queue",         "create buffer 1",     "create buffer 2",
      "create fp32 program", "create fp32 kernel",   "create fp16 program", "create fp16 kernel",
      "release fp16 kernel", "release fp16 program", "release fp32 kernel", "release fp32 program",
      "release buffer 2",    "release buffer 1",     "release queue",       "release context"};
  EXPECT_EQ(fake().log, dropped);

  // A failed set-up releases only what it created.
  fake() = FakeCL{};
  fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}}};
  fake().nullHandle = "buffer 2";
  gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de")};
  run(gpus);
  // Three objects were created and three are released, newest first. The buffer that came back
  // null is not released, and no program is ever created.
  EXPECT_EQ(fake().log, (std::vector<std::string>{"create context", "create queue", "create buffer 1",
                                                  "release buffer 1", "release queue", "release context"}));
}

TEST_F(OpenCLBackEnd, DeviceNameWithoutItsNul) {
  // A runtime that writes the name without a terminator and claims more than the buffer
  // holds: the name is cut at the 512-byte buffer and still matches.
  for (std::size_t pad : {0u, 600u}) {
    fake() = FakeCL{};
    // The name is 23 characters long. With 600 spaces added it is 623, so the cut at 512 leaves
    // the name and 489 spaces, which must not spoil the match.
    FakeCLDevice d = device("NVIDIA GeForce RTX 3070" + std::string(pad, ' '), 0);
    d.nameWithoutNul = true;
    // Both devices report vendor 0, so the vendor cannot separate them and the match has to rest
    // on the name.
    fake().platforms = {{"NVIDIA CUDA", {d}}, {"Other", {device("Something Else", 0)}}};
    std::vector<GPUInfo> gpus = {gpu(0, "NVIDIA GeForce RTX 3070", "10de"), gpu(1, "Intel UHD Graphics 630", "8086")};
    auto out = run(gpus);
    EXPECT_EQ(ids(out.results), kFour) << pad;
    EXPECT_TRUE(gpus[0].Tested) << pad;
  }
}

TEST_F(OpenCLBackEnd, OneFailingDeviceDoesNotStopTheNext) {
  fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}},
                      {"Intel(R) OpenCL Graphics", {device("Intel(R) UHD Graphics 630", 0x8086)}}};
  // This switch belongs to the runtime and not to a device, so both GPUs fail, and two warnings
  // show that the second was still tried.
  fake().wrongFP32 = true;
  std::vector<GPUInfo> gpus = {gpu(0, "Intel UHD Graphics 630", "8086"), gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  auto out = run(gpus);
  EXPECT_TRUE(out.results.empty());
  // Devices are measured in the order the platforms list them, NVIDIA first, although the entries
  // are in the opposite order.
  EXPECT_EQ(fake().measured, (std::vector<std::string>{"NVIDIA GeForce RTX 3070", "Intel(R) UHD Graphics 630"}));
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(gpus[0].Note, "graphics test gave wrong results");
  EXPECT_EQ(gpus[1].Note, "graphics test gave wrong results");
}

TEST_F(OpenCLBackEnd, CancelStopsBeforeTheNextDevice) {
  fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}},
                      {"Intel(R) OpenCL Graphics", {device("Intel(R) UHD Graphics 630", 0x8086)}}};
  std::vector<GPUInfo> gpus = {gpu(0, "Intel UHD Graphics 630", "8086"), gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  auto ctx = Context::background().withCancel();
  // Cancels from inside the first device's run, when its first row is announced. This replaces the
  // fixture's recorder, so announced stays empty in this test.
  opts.Progress = [&](const result::TestInfo&) { ctx.cancel(); };
  auto out = run(gpus, "all", ctx);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->is(ErrorKind::Canceled));
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(fake().measured, std::vector<std::string>{"NVIDIA GeForce RTX 3070"});
  // The device that was being measured is marked as failed, while the cancellation itself is
  // reported as the outcome's error. The Intel GPU is never started.
  EXPECT_EQ(gpus[1].Note, "graphics test failed");
  EXPECT_FALSE(gpus[0].Tested);
}

TEST_F(OpenCLBackEnd, SelectionLimitsWhatIsMeasured) {
  fake().platforms = {{"NVIDIA CUDA", {device("NVIDIA GeForce RTX 3070", 0x10de)}},
                      {"Intel(R) OpenCL Graphics", {device("Intel(R) UHD Graphics 630", 0x8086)}}};
  std::vector<GPUInfo> gpus = {gpu(0, "Intel UHD Graphics 630", "8086"), gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  // The selection names an entry's ID, not a position among OpenCL devices: "0" is the Intel chip,
  // which sits on the second platform.
  auto out = run(gpus, "0");
  EXPECT_EQ(fake().measured, std::vector<std::string>{"Intel(R) UHD Graphics 630"});
  EXPECT_EQ(ids(out.results), kFour);
  for (const auto& r : out.results) EXPECT_EQ(r.Device, 0);
  EXPECT_FALSE(gpus[1].Tested);
  // An entry that was not selected stays blank; it must not be told that no device matched.
  EXPECT_EQ(gpus[1].Note, "");
}

TEST_F(OpenCLBackEnd, DeviceHasFP16) {
  auto lib = openCLLibrary(PELMORA_FAKE_OPENCL);
  ASSERT_TRUE(lib.has_value());
  auto cl = OpenCL::resolve(*lib);
  ASSERT_TRUE(cl.has_value());
  struct Case {
    std::string ext;
    // The size the fake reports for the extension list; nullopt leaves its own answer. Sizes 0 and
    // 1048577 are refused although the list does contain the extension, and 1048576, exactly 1
    // MiB, is the largest accepted.
    std::optional<std::size_t> claimed;
    bool want;
  } cases[] = {
      {"cl_khr_fp16", std::nullopt, true},
      {"cl_khr_byte_addressable_store cl_khr_fp16 cl_khr_fp64", std::nullopt, true},
      {"cl_khr_fp64", std::nullopt, false},
      {"", std::nullopt, false},
      {"cl_khr_fp16", 0, false},
      {"cl_khr_fp16", 1048577, false},
      {"cl_khr_fp16", 1048576, true},  // within the limit: read (the fake answers what it has)
  };
  for (const auto& c : cases) {
    FakeCLDevice d = device("X", 0, c.ext);
    d.extensionSize = c.claimed;
    // The fake's device handle is simply a pointer to a FakeCLDevice, so a local one can be
    // queried without adding it to a platform. It must stay alive during the call.
    EXPECT_EQ(cl->deviceHasFP16(reinterpret_cast<cl_device_id>(&d)), c.want) << c.ext;
  }
}
