// Graphics selection and pairing, and the order of the two back ends. Longer than most:
// one table of machine shapes per rule.
#include "bench/gpu/graphics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bench/gpu/opencl.hpp"
#include "bench/gpu/vulkan.hpp"
#include "graphics_support.hpp"

using namespace pelmora;
using namespace pelmora::bench;
using pelmora::testing::gpu;
using result::GPUInfo;

namespace {
// The machine most tests share. Expected values below rely on its order: id 0 is the Intel UHD
// Graphics 630 (vendor 8086), id 1 the NVIDIA GeForce RTX 3070 (10de). Changing that list in the
// support header shifts indexes, notes and warnings throughout.
std::vector<GPUInfo> desktop() { return pelmora::testing::desktopGPUs(); }
}  // namespace

// The key is what two spellings of one chip must share: lower case, (R) and (TM) removed, runs of
// spaces collapsed, ends trimmed. A last bracket is not dropped for its shape alone: "(TGL GT2)"
// goes while "(KBL GT2)" stays. Likewise a trailing "Mobile" goes, but "nvidia mobile" keeps it,
// and "Laptop GPU" stays.
TEST(GraphicsKey, Normalises) {
  struct Case {
    const char *name, *key;
  } cases[] = {
      {"Mesa Intel(R) Xe Graphics (TGL GT2)", "intel xe graphics"},
      {"AMD Radeon RX 6800 (RADV NAVI21)", "amd radeon rx 6800"},
      {"Intel(R) UHD Graphics 620 (KBL GT2)", "intel uhd graphics 620 (kbl gt2)"},
      {"NVIDIA GeForce GTX 1050 Mobile", "nvidia geforce gtx 1050"},
      {"  NVIDIA  GeForce RTX   4090 ", "nvidia geforce rtx 4090"},
      {"AMD Radeon RX 6800 XT (radeonsi, navi21, LLVM 15.0.7, DRM 3.49, 6.1.0)", "amd radeon rx 6800 xt"},
      {"AMD Radeon(TM) Graphics (gfx90c)", "amd radeon graphics"},
      {"Intel(R) Arc(TM) A770 Graphics", "intel arc a770 graphics"},
      {"D3D12 (Intel(R) UHD Graphics 630)", "d3d12 (intel uhd graphics 630)"},
      {"AMD Radeon Pro (LLVM) (Vega 20)", "amd radeon pro (llvm) (vega 20)"},  // only the last bracket decides
      {"Microsoft Basic Render Driver Software Adapter", "microsoft basic render driver"},
      {"NVIDIA GeForce RTX 3050 Laptop GPU", "nvidia geforce rtx 3050 laptop gpu"},
      {"nvidia mobile", "nvidia mobile"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(graphicsKey(c.name), c.key) << c.name;
}

// Extra text after the renderer's name, such as "(LLVM 15.0.7, 256 bits)", must not hide it. An
// empty name is not counted as software, so callers that match names have to deal with the empty
// case themselves.
TEST(SoftwareGraphics, Renderers) {
  struct Case {
    const char* name;
    bool soft;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.7, 256 bits)", true}, {"Lavapipe", true}, {"SwiftShader Device (Subzero)", true},
      {"Microsoft Basic Render Driver", true},    {"softpipe", true}, {"WARP", true},
      {"NVIDIA GeForce RTX 3070", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(softwareGraphics(c.name), c.soft) << c.name;
}

// The result is the one entry whose name fits, or -1 for none and for more than one. Ids equal
// positions in these lists, so want can be read as either; keep that when adding a row.
TEST(GraphicsMatch, ByName) {
  std::vector<GPUInfo> twins = {gpu(0, "NVIDIA GeForce RTX 3070", "10de"), gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  // The virtual twin is left out before counting, so the name is unique again and the real card at
  // 1 is found. Without that step this would be ambiguous like twins and give -1.
  std::vector<GPUInfo> withVirtual = {gpu(0, "NVIDIA GeForce RTX 3070", "10de", "virtual"),
                                      gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  // An entry without a name and a device without a name have equal keys, yet that says nothing
  // about the chip, so the expected answer is -1 and not 0.
  std::vector<GPUInfo> unnamed = {gpu(0, ""), gpu(1, "Intel UHD Graphics 630", "8086")};
  struct Case {
    std::vector<GPUInfo> gpus;
    const char* name;
    int want;
  } cases[] = {
      {desktop(), "NVIDIA GeForce RTX 3070", 1},
      {desktop(), "Intel(R) UHD Graphics 630", 0},
      {desktop(), "Mesa Intel(R) UHD Graphics 630 (CFL GT2)", -1},  // no driver tag: brackets stay
      {desktop(), "NVIDIA GeForce RTX 3080", -1},
      {twins, "NVIDIA GeForce RTX 3070", -1},  // two entries of that name: no guess
      {withVirtual, "NVIDIA GeForce RTX 3070", 1},
      {unnamed, "", -1},
      {desktop(), "llvmpipe (LLVM 15.0.7, 256 bits)", -1},
      {{gpu(0, "llvmpipe")}, "llvmpipe", -1},  // a software renderer matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(graphicsMatch(c.gpus, c.name), c.want) << c.name;
}

// Fallback for devices whose name fits no entry. The entry holds its vendor as hex text and the
// device as a number, and as with names the match must be unique among the entries that are not
// virtual.
TEST(GraphicsMatchVendor, ByVendorId) {
  // Both spellings have to count as 0x10de. If letter case mattered, only entry 0 would match and
  // the result would be 0 instead of the ambiguous -1.
  std::vector<GPUInfo> twoNvidia = {gpu(0, "a", "10de"), gpu(1, "b", "10DE")};
  std::vector<GPUInfo> virtualToo = {gpu(0, "a", "10de", "virtual"), gpu(1, "b", "10de")};
  // Five hex digits: the comparison must use the whole number. Cut to 16 bits, 0x10005 would
  // become 0x0005 and the entry would be missed.
  std::vector<GPUInfo> wide = {gpu(0, "a", "10005")};
  struct Case {
    std::vector<GPUInfo> gpus;
    // Zero stands for an unknown vendor and matches nothing, not even an entry whose vendor text
    // is "0", as the last row checks.
    uint32_t vendor;
    int want;
  } cases[] = {
      {desktop(), 0x10de, 1},  {desktop(), 0x8086, 0},  {desktop(), 0x1002, -1}, {desktop(), 0, -1},
      {twoNvidia, 0x10de, -1}, {virtualToo, 0x10de, 1}, {wide, 0x10005, 0},      {{gpu(0, "a", "0")}, 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(graphicsMatchVendor(c.gpus, c.vendor), c.want) << std::hex << c.vendor;
}

// The two names are tested differently. "Clover" must be the whole platform name, in either letter
// case, so "Clover 2" is refused; "OpenCLOn12" may stand inside a longer name.
TEST(LayeredOpenCL, Platforms) {
  EXPECT_TRUE(layeredOpenCL("Clover"));
  EXPECT_TRUE(layeredOpenCL("clover"));
  EXPECT_TRUE(layeredOpenCL("OpenCLOn12"));
  EXPECT_TRUE(layeredOpenCL("Microsoft OpenCLOn12 Platform"));
  EXPECT_FALSE(layeredOpenCL("Clover 2"));
  EXPECT_FALSE(layeredOpenCL("rusticl"));
  EXPECT_FALSE(layeredOpenCL("NVIDIA CUDA"));
}

// An empty selection and "all" take every entry that is not virtual, "none" takes nothing, and
// anything else is compared with the id as exact text. So "01" does not select id 1, "1" does not
// select id 12, and "All" is no keyword.
TEST(GPUWanted, Selection) {
  GPUInfo one = gpu(1, "x", "10de", "discrete");
  // Shares id 1 with the entry above, so the rows differ only in the kind: a virtual entry stays
  // unwanted even when its id is asked for.
  GPUInfo virt = gpu(1, "x", "1af4", "virtual");
  GPUInfo twelve = gpu(12, "x");
  struct Case {
    const char* selection;
    // A reference, so the entries above have to outlive the table; they are locals of the same
    // test.
    const GPUInfo& g;
    bool want;
  } cases[] = {
      {"", one, true},    {"all", one, true},   {"none", one, false}, {"1", one, true},
      {"0", one, false},  {"01", one, false},   {"All", one, false},  {"all", virt, false},
      {"1", virt, false}, {"12", twelve, true}, {"1", twelve, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gpuWanted(c.selection, c.g), c.want) << c.selection << " id " << c.g.ID;
  // GraphicsWanted asks whether at least one entry passes gpuWanted. A list with only virtual
  // entries therefore answers like an empty one, and one match among several is enough.
  EXPECT_FALSE(GraphicsWanted({virt}, "all"));
  EXPECT_FALSE(GraphicsWanted({}, "all"));
  EXPECT_TRUE(GraphicsWanted({virt, twelve}, "12"));
}

// Each of the four entries is in a different state: 0 is already tested, 1 already has a note, 2
// is virtual and so not wanted, and 3 is the only one that should receive the text.
TEST(NoteUntested, OnlyWantedUntestedUnnoted) {
  auto gpus = desktop();
  gpus.push_back(gpu(2, "VMware SVGA", "15ad", "virtual"));
  gpus.push_back(gpu(3, "AMD Radeon", "1002"));
  gpus[0].Tested = true;
  gpus[1].Note = "OpenCL match was ambiguous";
  NoteUntested(gpus, "all", "graphics test failed");
  EXPECT_EQ(gpus[0].Note, "");
  // The earlier note is more specific than the general failure text, so it must survive. Back ends
  // can thus leave their own reason first and a later call fills only the gaps.
  EXPECT_EQ(gpus[1].Note, "OpenCL match was ambiguous");
  EXPECT_EQ(gpus[2].Note, "");
  EXPECT_EQ(gpus[3].Note, "graphics test failed");

  // The same rule with an id as selection: entry 0 is untested and has no note, but nobody asked
  // for it, so it stays blank.
  auto only = desktop();
  NoteUntested(only, "1", "graphics time limit reached");
  EXPECT_EQ(only[0].Note, "");
  EXPECT_EQ(only[1].Note, "graphics time limit reached");
}

// Turns an error into the short text stored on an entry. Details such as a library path are cut
// off, known reasons keep their wording, and everything else becomes "graphics test failed". The
// time limit is recognised both by error kind, also through a wrap, and by its words in plain
// text.
TEST(GraphicsNotes, FromErrors) {
  struct Case {
    Error err;
    const char *failure, *measure;
  } cases[] = {
      {deadlineError(), "graphics time limit reached", "graphics time limit reached"},
      {wrap("measure", deadlineError()), "graphics time limit reached", "graphics time limit reached"},
      {Error("worker hit the time limit"), "graphics time limit reached", "graphics time limit reached"},
      {Error("no OpenCL or Vulkan runtime"), "no OpenCL or Vulkan runtime", "no OpenCL or Vulkan runtime"},
      {Error("OpenCL runtime unavailable: libOpenCL.so.1: cannot open shared object file"),
       "OpenCL runtime unavailable", "OpenCL runtime unavailable"},
      {Error("gpu.fp32/v1: reference output did not match"), "graphics test failed",
       "graphics test gave wrong results"},
      // The time limit comes first, even with a wrong result in the same text.
      {Error("time limit: reference output did not match"), "graphics time limit reached",
       "graphics test gave wrong results"},
      {canceledError(), "graphics test failed", "graphics test failed"},
      {Error("compile kernel (OpenCL status -11)"), "graphics test failed", "graphics test failed"},
  };
  for (const auto& c : cases) {
    // The two functions differ on a reference mismatch. This one reports it as a general failure
    // and looks for the time limit, so text holding both gives "graphics time limit reached".
    EXPECT_EQ(graphicsFailureNote(c.err), c.failure) << c.err.text();
    // Here a mismatch is named as wrong results and outranks the time limit when the text holds
    // both.
    EXPECT_EQ(graphicsMeasureNote(c.err), c.measure) << c.err.text();
  }
}

// Devices claim entries by name, then by vendor id. If that leads nowhere, a lone device may pair
// with a lone wanted entry, unless its name or vendor points at some other entry. In the first
// row, device 0 takes entry 1 by name, while "Intel(R) Graphics [0x3e92]" fits no name and takes
// entry 0 through 0x8086, giving {1, 0}.
TEST(AssignGraphics, Cases) {
  std::vector<GPUInfo> twins = {gpu(0, "NVIDIA GeForce RTX 3070", "10de"), gpu(1, "NVIDIA GeForce RTX 3070", "10de")};
  std::vector<GPUInfo> oneAmd = {gpu(0, "AMD Radeon RX 6800", "1002", "discrete")};
  std::vector<GPUInfo> amdAndVirtual = {gpu(0, "VMware SVGA II", "15ad", "virtual"),
                                        gpu(1, "AMD Radeon RX 6800", "1002", "discrete")};
  struct Case {
    const char* what;
    std::vector<GPUInfo> gpus;
    // Each device is given as name, vendor id (0 when unknown) and whether its platform is a
    // translation layer. Such a device gives way to a native one claiming the same entry, but is
    // used when it is alone.
    std::vector<OpenCLDevice> devices;
    const char* selection;
    // One slot per device in device order, with -1 for a device that gets no entry. Software
    // renderers keep their slot too, which is why the llvmpipe row expects {-1, 0} and not {0}.
    std::vector<int> assignment;
    // Entries claimed by several devices of equal standing; none of those devices gets the entry.
    // With twins the set stays empty, because there one device fits two entries and no claim is
    // made at all.
    std::set<int> ambiguous;
  } cases[] = {
      {"claims by name and by vendor",
       desktop(),
       {{"NVIDIA GeForce RTX 3070", 0x10de, false}, {"Intel(R) Graphics [0x3e92]", 0x8086, false}},
       "all",
       {1, 0},
       {}},
      {"only the selected entry may be claimed",
       desktop(),
       {{"NVIDIA GeForce RTX 3070", 0x10de, false}, {"Intel(R) UHD Graphics 630", 0x8086, false}},
       "1",
       {1, -1},
       {}},
      {"single device and single wanted entry pair up whatever the names",
       oneAmd,
       {{"gfx1030", 0, false}},
       "all",
       {0},
       {}},
      {"the single-device pairing ignores virtual entries", amdAndVirtual, {{"gfx1030", 0, false}}, "all", {1}, {}},
      {"software renderers neither claim nor count",
       oneAmd,
       {{"llvmpipe (LLVM 15.0.7, 256 bits)", 0x10005, false}, {"gfx1030", 0, false}},
       "all",
       {-1, 0},
       {}},
      {"a device named like an unwanted entry is not paired with the wanted one",
       desktop(),
       {{"NVIDIA GeForce RTX 3070", 0x10de, false}},
       "0",
       {-1},
       {}},
      {"a device with an unwanted entry's vendor id is not paired with the wanted one",
       desktop(),
       {{"GA104", 0x10de, false}},
       "0",
       {-1},
       {}},
      {"a device named like two entries is not paired with the one wanted of them",
       twins,
       {{"NVIDIA GeForce RTX 3070", 0x10de, false}},
       "0",
       {-1},
       {}},
      {"a device with a virtual entry's vendor id is not paired with the real chip",
       amdAndVirtual,
       {{"SVGA3D", 0x15ad, false}},
       "all",
       {-1},
       {}},
      {"a device that matches no entry still pairs with the one selected entry",
       desktop(),
       {{"some accelerator", 0x1234, false}},
       "1",
       {1},
       {}},
      {"no pairing with two wanted entries", desktop(), {{"some accelerator", 0x1234, false}}, "all", {-1}, {}},
      {"no pairing with two devices",
       oneAmd,
       {{"accelerator A", 0, false}, {"accelerator B", 0, false}},
       "all",
       {-1, -1},
       {}},
      {"a translation platform's device steps aside for the native one",
       oneAmd,
       {{"AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.7)", 0x1002, true}, {"AMD Radeon RX 6800", 0x1002, false}},
       "all",
       {-1, 0},
       {}},
      {"a translation platform alone still measures",
       oneAmd,
       {{"AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.7)", 0x1002, true}},
       "all",
       {0},
       {}},
      {"the same chip on two native platforms is ambiguous",
       oneAmd,
       {{"AMD Radeon RX 6800", 0x1002, false}, {"gfx1030", 0x1002, false}},
       "all",
       {-1, -1},
       {0}},
      {"two translation platforms for one chip are ambiguous",
       oneAmd,
       {{"AMD Radeon RX 6800", 0x1002, true}, {"AMD Radeon RX 6800", 0x1002, true}},
       "all",
       {-1, -1},
       {0}},
      {"identical cards match neither by name nor by vendor",
       twins,
       {{"NVIDIA GeForce RTX 3070", 0x10de, false}, {"NVIDIA GeForce RTX 3070", 0x10de, false}},
       "all",
       {-1, -1},
       {}},
      {"no devices", desktop(), {}, "all", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = assignGraphics(c.gpus, c.devices, c.selection);
    EXPECT_EQ(got.assignment, c.assignment) << c.what;
    EXPECT_EQ(got.ambiguous, c.ambiguous) << c.what;
  }
}

// ---- back-end order and fall-back ----

namespace {

// Counts how often each back end ran. The fakes keep pointers to these fields, so the object must
// outlive the GraphicsBackends built from it.
struct Calls {
  int openCL = 0, vulkan = 0;
};

// Only the device and test name are filled in, which is enough because the tests below look at the
// number of results and not at their values.
result::Result resultFor(int device, const char* test) {
  result::Result r;
  r.Device = device;
  r.Test = test;
  return r;
}

// A back end that measures every wanted, untested entry (or only the ones named).
GraphicsBackend measuring(const char* api, int* calls, std::vector<int> only = {}) {
  // Captures by copy, so the list in only is owned by the closure, while calls and api are copied
  // as bare pointers whose targets must stay alive.
  return [=](const Context&, std::vector<GPUInfo>& gpus, const std::string& sel, const GraphicsOptions&) {
    // Counted before any entry is looked at, so a run that finds nothing to do still shows up in
    // the counter.
    ++*calls;
    GraphicsOutcome out;
    for (auto& g : gpus) {
      // Skipping tested entries keeps the totals honest when both back ends run: OpenCL measures
      // id 0, Vulkan only id 1, giving 2 results and not 3.
      if (!gpuWanted(sel, g) || g.Tested) continue;
      if (!only.empty() && std::find(only.begin(), only.end(), g.ID) == only.end()) continue;
      g.Tested = true;
      // A first back end may have left its "did not match" note here; once the entry is measured
      // that reason no longer holds.
      g.Note.clear();
      g.API = api;
      out.results.push_back(resultFor(g.ID, "gpu.fp32/v1"));
    }
    // Marks wanted entries this back end left unmeasured. NoteUntested keeps an existing note, so
    // a second back end does not replace the first one's wording.
    NoteUntested(gpus, sel,
                 std::string(api) == "opencl" ? "OpenCL device did not match this graphics chip"
                                              : "Vulkan device did not match this graphics chip");
    return out;
  };
}

// A back end that gives up at once: it returns the error without results and leaves the entries
// untouched, so any note afterwards comes from the code under test.
GraphicsBackend failing(Error err, int* calls) {
  return [=](const Context&, std::vector<GPUInfo>&, const std::string&, const GraphicsOptions&) {
    ++*calls;
    return GraphicsOutcome{{}, err};
  };
}

// The wrap yields "OpenCL runtime unavailable: libOpenCL.so.1: ...", the shape the tables expect
// in full when OpenCL is forced and in short form as a note.
Error clMissing() {
  return wrap("OpenCL runtime unavailable",
              Error("libOpenCL.so.1: cannot open shared object file: No such file or directory"));
}

}  // namespace

// OpenCL runs first and Vulkan only if wanted entries are still untested. An OpenCL error is
// dropped once Vulkan has measured the rest, and an unavailable Vulkan is no error if OpenCL got
// some results. With neither available, one common message replaces both errors.
TEST(BenchmarkGraphics, FallBackTable) {
  struct Case {
    const char* what;
    // Only the exact words "opencl" and "vulkan" force one back end. No value, or another spelling
    // such as "Vulkan", leaves both in play.
    std::optional<std::string> api;
    enum { Measure, MeasureFirst, ClMissing, ClFails } cl;
    enum { VkMeasure, VkUnavailable, VkUnavailableWrapped, VkFails } vk;
    int wantCL, wantVK;
    std::optional<std::string> wantError;
    // The sum over both back ends, with at most one result for each of the two entries in
    // desktop().
    std::size_t wantResults;
  } cases[] = {
      {"OpenCL measures everything: Vulkan not run", std::nullopt, Case::Measure, Case::VkMeasure, 1, 0, std::nullopt,
       2},
      {"Vulkan measures what OpenCL left", std::nullopt, Case::MeasureFirst, Case::VkMeasure, 1, 1, std::nullopt, 2},
      {"OpenCL missing, Vulkan measures", std::nullopt, Case::ClMissing, Case::VkMeasure, 1, 1, std::nullopt, 2},
      {"OpenCL partial, Vulkan unavailable: no error", std::nullopt, Case::MeasureFirst, Case::VkUnavailable, 1, 1,
       std::nullopt, 1},
      {"both unavailable", std::nullopt, Case::ClMissing, Case::VkUnavailable, 1, 1, "no OpenCL or Vulkan runtime", 0},
      {"Vulkan unavailable recognised through a wrap", std::nullopt, Case::ClMissing, Case::VkUnavailableWrapped, 1, 1,
       "no OpenCL or Vulkan runtime", 0},
      {"Vulkan's other error is returned", std::nullopt, Case::ClMissing, Case::VkFails, 1, 1, "context canceled", 0},
      {"forced OpenCL returns its loading error", "opencl", Case::ClMissing, Case::VkMeasure, 1, 0,
       "OpenCL runtime unavailable: libOpenCL.so.1: cannot open shared object file: No such file or directory", 0},
      {"forced OpenCL, partial, no Vulkan", "opencl", Case::MeasureFirst, Case::VkMeasure, 1, 0, std::nullopt, 1},
      {"forced Vulkan skips OpenCL", "vulkan", Case::Measure, Case::VkMeasure, 0, 1, std::nullopt, 2},
      {"forced Vulkan, unavailable", "vulkan", Case::Measure, Case::VkUnavailable, 0, 1, "no OpenCL or Vulkan runtime",
       0},
      {"capital Vulkan means both", "Vulkan", Case::ClMissing, Case::VkUnavailable, 1, 1, "no OpenCL or Vulkan runtime",
       0},
      {"an OpenCL failure with nothing left is dropped", std::nullopt, Case::ClFails, Case::VkMeasure, 1, 1,
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // Fresh counters for each row, since the back ends built below add to them.
    Calls calls;
    GraphicsBackends b;
    switch (c.cl) {
      case Case::Measure: b.openCL = measuring("opencl", &calls.openCL); break;
      case Case::MeasureFirst: b.openCL = measuring("opencl", &calls.openCL, {0}); break;
      case Case::ClMissing: b.openCL = failing(clMissing(), &calls.openCL); break;
      case Case::ClFails: b.openCL = failing(Error("clGetPlatformIDs: symbol not found"), &calls.openCL); break;
    }
    switch (c.vk) {
      case Case::VkMeasure: b.vulkan = measuring("vulkan", &calls.vulkan); break;
      case Case::VkUnavailable: b.vulkan = failing(errVulkanUnavailable(), &calls.vulkan); break;
      case Case::VkUnavailableWrapped: b.vulkan = failing(wrap("vulkan", errVulkanUnavailable()), &calls.vulkan); break;
      case Case::VkFails: b.vulkan = failing(canceledError(), &calls.vulkan); break;
    }
    b.api = c.api;
    // Rebuilt for each row because the back ends set Tested in place; a reused list would leave
    // later rows nothing to measure.
    auto gpus = desktop();
    auto out = benchmarkGraphics(Context::background(), gpus, "all", {}, b);
    EXPECT_EQ(calls.openCL, c.wantCL) << c.what;
    EXPECT_EQ(calls.vulkan, c.wantVK) << c.what;
    // Compares presence and text in one step: no error becomes an empty optional, so an unexpected
    // error and a missing one both fail here.
    EXPECT_EQ(out.error ? std::optional(out.error->text()) : std::nullopt, c.wantError) << c.what;
    EXPECT_EQ(out.results.size(), c.wantResults) << c.what;
  }
}

TEST(BenchmarkGraphics, EmptyListRunsNothing) {
  Calls calls;
  // Both fakes would measure and count if called, so a zero total shows that the empty list is
  // caught before either back end starts.
  GraphicsBackends b{measuring("opencl", &calls.openCL), measuring("vulkan", &calls.vulkan), std::nullopt};
  std::vector<GPUInfo> none;
  auto out = benchmarkGraphics(Context::background(), none, "all", {}, b);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(calls.openCL + calls.vulkan, 0);
}

// The first back end reports success although the context is cancelled during its run, so the
// Canceled error has to come from a check made between the two back ends.
TEST(BenchmarkGraphics, CancelledAfterOpenCLStops) {
  Calls calls;
  Context ctx = Context::background().withCancel();
  GraphicsBackends b;
  b.openCL = [&](const Context&, std::vector<GPUInfo>& gpus, const std::string& sel, const GraphicsOptions& o) {
    // Measures id 0 only. With id 1 still open Vulkan would normally run, so its count of 0 is due
    // to the cancellation and not to a lack of work.
    auto out = measuring("opencl", &calls.openCL, {0})(ctx, gpus, sel, o);
    ctx.cancel();
    return out;
  };
  b.vulkan = measuring("vulkan", &calls.vulkan);
  auto gpus = desktop();
  auto out = benchmarkGraphics(ctx, gpus, "all", {}, b);
  // ASSERT and not EXPECT, because the next line reads through the optional.
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::Canceled));
  // The result finished before the cancellation is returned along with the error, not thrown away.
  EXPECT_EQ(out.results.size(), 1u);
  EXPECT_EQ(calls.vulkan, 0);
}

TEST(BenchmarkGraphics, EnvironmentChoosesTheBackEnd) {
  ::setenv("PELMORA_GPU_API", "vulkan", 1);
  // The variable belongs to the whole process, so it is removed again right after this check.
  // value_or keeps a missing value a plain mismatch instead of an exception.
  EXPECT_EQ(defaultGraphicsBackends().api.value_or("?"), "vulkan");
  ::unsetenv("PELMORA_GPU_API");
  // An unset variable must give no value at all, which means both back ends are tried.
  EXPECT_FALSE(defaultGraphicsBackends().api.has_value());
}

// ---- the entry: notes and warnings ----

TEST(Graphics, WarningsAndNotes) {
  struct Case {
    const char* what;
    std::optional<std::string> api;
    bool clMissing;
    bool vkMeasures;
    const char* selection;
    // Compared in full and in order: first the "graphics:" line with the complete error text, then
    // one line per noted entry, in list order, with its short note.
    std::vector<std::string> warnings;
    // One slot per entry, including those not selected, whose note must stay empty.
    std::vector<std::string> notes;
  } cases[] = {
      {"forced OpenCL without a runtime",
       "opencl",
       true,
       false,
       "all",
       {"graphics: OpenCL runtime unavailable: libOpenCL.so.1: cannot open shared object file: No such file or "
        "directory",
        "Intel UHD Graphics 630: OpenCL runtime unavailable", "NVIDIA GeForce RTX 3070: OpenCL runtime unavailable"},
       {"OpenCL runtime unavailable", "OpenCL runtime unavailable"}},
      {"forced Vulkan without a runtime",
       "vulkan",
       true,
       false,
       "all",
       {"graphics: no OpenCL or Vulkan runtime", "Intel UHD Graphics 630: no OpenCL or Vulkan runtime",
        "NVIDIA GeForce RTX 3070: no OpenCL or Vulkan runtime"},
       {"no OpenCL or Vulkan runtime", "no OpenCL or Vulkan runtime"}},
      {"only the selected entry is noted",
       std::nullopt,
       true,
       false,
       "1",
       {"graphics: no OpenCL or Vulkan runtime", "NVIDIA GeForce RTX 3070: no OpenCL or Vulkan runtime"},
       {"", "no OpenCL or Vulkan runtime"}},
      {"Vulkan measures both: silent", std::nullopt, true, true, "all", {}, {"", ""}},
      {"nothing wanted: silent", std::nullopt, true, false, "none", {}, {"", ""}},
  };
  for (const auto& c : cases) {
    int cl = 0, vk = 0;
    GraphicsBackends b;
    b.openCL = c.clMissing ? failing(clMissing(), &cl) : measuring("opencl", &cl);
    b.vulkan = c.vkMeasures ? measuring("vulkan", &vk) : failing(errVulkanUnavailable(), &vk);
    b.api = c.api;
    std::vector<std::string> warnings;
    GraphicsOptions opts;
    // Keeps a reference to warnings, so that vector has to live until Graphics returns.
    opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
    auto gpus = desktop();
    Graphics(Context::background(), gpus, c.selection, opts, b);
    EXPECT_EQ(warnings, c.warnings) << c.what;
    std::vector<std::string> notes;
    // Graphics writes its notes into the list it was given, so they are read from gpus after the
    // call.
    for (const auto& g : gpus) notes.push_back(g.Note);
    EXPECT_EQ(notes, c.notes) << c.what;
  }
}

// With no error, result or note there would be nothing to tell the user, so one general warning is
// expected instead of silence.
TEST(Graphics, NoResultsAndNoNotesSaysSo) {
  int cl = 0, vk = 0;
  // Back ends that quietly find nothing and leave no note.
  GraphicsBackends b{[&](const Context&, std::vector<GPUInfo>&, const std::string&, const GraphicsOptions&) {
                       ++cl;
                       return GraphicsOutcome{};
                     },
                     [&](const Context&, std::vector<GPUInfo>&, const std::string&, const GraphicsOptions&) {
                       ++vk;
                       return GraphicsOutcome{};
                     },
                     std::nullopt};
  std::vector<std::string> warnings;
  GraphicsOptions opts;
  opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto gpus = desktop();
  EXPECT_TRUE(Graphics(Context::background(), gpus, "all", opts, b).empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"no usable graphics found, skipping the graphics test"});
}

// Unlike the test above, no entry here is wanted at all. That counts as nothing to do, so there is
// no "no usable graphics" warning and neither back end is started.
TEST(Graphics, VirtualOnlyIsSilent) {
  int cl = 0, vk = 0;
  GraphicsBackends b{measuring("opencl", &cl), measuring("vulkan", &vk), std::nullopt};
  std::vector<std::string> warnings;
  GraphicsOptions opts;
  opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
  std::vector<GPUInfo> gpus = {gpu(0, "", "1234", "virtual")};
  EXPECT_TRUE(Graphics(Context::background(), gpus, "all", opts, b).empty());
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(cl + vk, 0);
}

TEST(Graphics, TheBuiltInBackEndsReportTheirRuntimeUnavailable) {
  // Real entries are passed so that the failed load, and not an empty list, ends the run.
  auto gpus = desktop();
  // Without its loader (this machine may well have one).
  auto vk = benchmarkVulkanFrom(Context::background(), gpus, "all", {}, "libvulkan-missing-for-tests.so.1");
  ASSERT_TRUE(vk.error);
  // The kind lets callers tell a missing runtime from other failures. The text is the back end's
  // own; with both back ends unavailable, benchmarkGraphics reports "no OpenCL or Vulkan runtime"
  // instead.
  EXPECT_TRUE(vk.error->is(kVulkanUnavailable));
  EXPECT_EQ(vk.error->text(), "Vulkan runtime unavailable");
}
