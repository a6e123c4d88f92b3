// The Vulkan back end: shaders, loader table, pairing, the scripted driver and lavapipe.
// Longer than most test files because the driver and lavapipe cases share its helpers.
#include "bench/gpu/vulkan.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/process.hpp"
#include "bench/gpu/reference.hpp"
#include "bench/gpu/shaders.hpp"
#include "result/json.hpp"
#include "vulkan_fake.hpp"
#include "vulkan_support.hpp"

#include "graphics_support.hpp"
#include "test_files.hpp"

using namespace pelmora;
using namespace pelmora::bench;
using pelmora::testing::TempDir;
using result::GPUInfo;

namespace {

// ---- SPIR-V reading ----

struct SpirvModule {
  // Both stay 0 when the stream is too short to hold a header, so the check of the magic number
  // fails for it.
  uint32_t magic = 0, version = 0;
  std::vector<uint32_t> capabilities;
  std::map<uint32_t, std::string> names;                             // id -> OpName
  std::map<std::pair<uint32_t, uint32_t>, std::string> memberNames;  // (struct, member) -> name
  std::vector<std::vector<uint32_t>> decorations;                    // OpDecorate operands
  std::vector<std::vector<uint32_t>> memberDecorations;              // OpMemberDecorate operands
  std::vector<std::vector<uint32_t>> entryPoints, executionModes;
  std::map<uint32_t, uint32_t> variableClass;  // variable id -> storage class
  std::vector<std::string> sourceExtensions;
  int fmaCount = 0;  // GLSL.std.450 Fma instructions

  // Compares the whole operand list, so the extra literals have to match in number as well:
  // decorated(o, 33, {0}) finds the operands o, 33, 0, but not a decoration with another literal
  // or with none.
  bool decorated(uint32_t id, uint32_t decoration, std::vector<uint32_t> extra = {}) const {
    std::vector<uint32_t> want{id, decoration};
    want.insert(want.end(), extra.begin(), extra.end());
    return std::find(decorations.begin(), decorations.end(), want) != decorations.end();
  }
  // Returns 0 for an unknown name, which is not a valid SPIR-V id. If two ids share a name, the
  // lower one is returned, since the map is ordered by id.
  uint32_t idNamed(const std::string& n) const {
    for (const auto& [id, name] : names)
      if (name == n) return id;
    return 0;
  }
};

// SPIR-V packs strings with the first character in the lowest byte: "main" is the word 0x6e69616d
// followed by a word of zeros. Reading stops at the first zero byte, so operands that follow the
// string are ignored.
std::string literal(std::span<const uint32_t> words) {
  std::string s;
  for (uint32_t w : words)
    for (int b = 0; b < 4; ++b) {
      char c = static_cast<char>((w >> (8 * b)) & 0xff);
      if (c == '\0') return s;
      s += c;
    }
  return s;
}

SpirvModule parse(std::span<const uint32_t> words) {
  SpirvModule m;
  // The header takes five words, and the instructions start at index 5.
  if (words.size() < 5) return m;
  m.magic = words[0];
  m.version = words[1];
  for (std::size_t at = 5; at < words.size();) {
    // The first word of an instruction holds its length in the upper half, counting that word
    // itself, and the opcode in the lower half. For example, 0x00020011 is an OpCapability (17) of
    // two words, so ops has one element.
    const uint32_t count = words[at] >> 16, op = words[at] & 0xffff;
    // A length of 0 would loop for ever, and one past the end would read outside the stream.
    // Either ends the parse, and what was read so far is returned.
    if (count == 0 || at + count > words.size()) break;
    auto ops = words.subspan(at + 1, count - 1);
    switch (op) {
      case 17: m.capabilities.push_back(ops[0]); break;                          // OpCapability
      case 5: m.names[ops[0]] = literal(ops.subspan(1)); break;                  // OpName
      case 6: m.memberNames[{ops[0], ops[1]}] = literal(ops.subspan(2)); break;  // OpMemberName
      case 71: m.decorations.emplace_back(ops.begin(), ops.end()); break;        // OpDecorate
      case 72: m.memberDecorations.emplace_back(ops.begin(), ops.end()); break;  // OpMemberDecorate
      case 15: m.entryPoints.emplace_back(ops.begin(), ops.end()); break;        // OpEntryPoint
      case 16: m.executionModes.emplace_back(ops.begin(), ops.end()); break;     // OpExecutionMode
      // The operands are the result type, the result id and the storage class, hence the indices 1
      // and 2.
      case 59: m.variableClass[ops[1]] = ops[2]; break;                          // OpVariable
      case 4: m.sourceExtensions.push_back(literal(ops)); break;                 // OpSourceExtension
      case 12:                                                                   // OpExtInst
        // The operands are the result type, the result id, the instruction set and the number of
        // the instruction within the set, so the number is at index 3.
        if (ops[3] == 50) ++m.fmaCount;                                          // Fma
        break;
      default: break;
    }
    at += count;
  }
  return m;
}

// Climbs two levels from the fixtures directory to reach the repository's root. A trailing slash
// in the macro would count as one of those levels.
std::filesystem::path shaderSources() {
  return std::filesystem::path(PELMORA_FIXTURES).parent_path().parent_path() / "src/bench/gpu/shaders";
}

// Asks the shell, which searches PATH without running the program. The name becomes part of a
// shell command, so it has to be a plain program name.
bool onPath(const std::string& program) {
  auto r = runProcess(Context::background(), {{"sh", "-c", "command -v " + program}, "", {}});
  return r && r->ok();
}

// Writes the words in the machine's own byte order, which on a little-endian machine is also how
// the shader compiler writes its files.
void writeWords(const std::filesystem::path& p, std::span<const uint32_t> words) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size_bytes()));
}

// What one embedded shader is expected to be, together with what the external tools need to check
// it: the environment to name on their command line and the source it was compiled from.
struct ShaderCase {
  const char* name;
  std::span<const uint32_t> words;
  uint32_t version;
  const char* targetEnv;
  std::vector<uint32_t> capabilities;
  // This and the storage class go together. SPIR-V 1.0 marks a storage buffer as BufferBlock in
  // the Uniform class, while 1.3 has Block in the StorageBuffer class.
  uint32_t blockDecoration;  // BufferBlock (3) or Block (2)
  uint32_t storageClass;     // Uniform (2) or StorageBuffer (12)
  const char* source;
};

// The version word holds the major number in its third byte and the minor in its second, so
// 0x00010300 is 1.3, the version that goes with vulkan1.1. Capability 1 is Shader and 9 is
// Float16, which the FP16 kernel needs in addition.
std::vector<ShaderCase> shaderCases() {
  return {
      {"fp32", fp32Shader(), 0x00010000, "vulkan1.0", {1}, 3, 2, "measure_fp32.comp"},
      {"fp16", fp16Shader(), 0x00010300, "vulkan1.1", {1, 9}, 2, 12, "measure_fp16.comp"},
  };
}

}  // namespace

// ---- the shaders ----

TEST(VulkanShaders, InterfaceAndHeader) {
  for (const auto& c : shaderCases()) {
    SCOPED_TRACE(c.name);
    SpirvModule m = parse(c.words);
    EXPECT_EQ(m.magic, 0x07230203u);
    EXPECT_EQ(m.version, c.version);
    EXPECT_EQ(m.capabilities, c.capabilities);

    // One compute entry point "main", 64 x 1 x 1.
    ASSERT_EQ(m.entryPoints.size(), 1u);
    // The operands of an entry point are the execution model, the function id, the name and then
    // the interface ids, hence the indices used here.
    EXPECT_EQ(m.entryPoints[0][0], 5u);  // GLCompute
    EXPECT_EQ(literal(std::span(m.entryPoints[0]).subspan(2)), "main");
    const uint32_t main = m.entryPoints[0][1];
    ASSERT_EQ(m.executionModes.size(), 1u);
    // With 64 invocations per group, the 1024 groups that the back end dispatches make 65536
    // invocations. At one float each that is 262144 bytes, the size of the compute read-back.
    EXPECT_EQ(m.executionModes[0], (std::vector<uint32_t>{main, 17, 64, 1, 1}));  // LocalSize

    // Out { float v[]; } o at set 0, binding 0, write-only.
    const uint32_t out = m.idNamed("Out"), o = m.idNamed("o");
    ASSERT_NE(out, 0u);
    ASSERT_NE(o, 0u);
    EXPECT_EQ((m.memberNames[{out, 0}]), "v");
    EXPECT_TRUE(m.decorated(out, c.blockDecoration));
    EXPECT_TRUE(m.decorated(o, 34, {0}));  // DescriptorSet 0
    EXPECT_TRUE(m.decorated(o, 33, {0}));  // Binding 0
    EXPECT_EQ(m.variableClass[o], c.storageClass);
    const auto& md = m.memberDecorations;
    EXPECT_NE(std::find(md.begin(), md.end(), std::vector<uint32_t>{out, 0, 25}), md.end());     // NonReadable
    EXPECT_NE(std::find(md.begin(), md.end(), std::vector<uint32_t>{out, 0, 35, 0}), md.end());  // Offset 0
    bool stride4 = false;
    // The stride decorates the array type, which has no name to look up, so any array with a
    // stride of 4 bytes, one float, will do.
    for (const auto& d : m.decorations) stride4 |= d.size() == 3 && d[1] == 6 && d[2] == 4;  // ArrayStride 4
    EXPECT_TRUE(stride4);
    // Only buffer o besides the invocation id: one storage buffer, nothing else bound.
    int bound = 0;
    // Counts the Binding decorations (33) whatever they are attached to, so a second bound
    // resource would be noticed even under an unexpected name.
    for (const auto& d : m.decorations) bound += d.size() == 3 && d[1] == 33;
    EXPECT_EQ(bound, 1);
  }
  // Two fused multiply-add chains in FP32, one in FP16.
  EXPECT_EQ(parse(fp32Shader()).fmaCount, 2);
  EXPECT_EQ(parse(fp16Shader()).fmaCount, 1);
  auto ext = parse(fp16Shader()).sourceExtensions;
  EXPECT_NE(std::find(ext.begin(), ext.end(), "GL_EXT_shader_explicit_arithmetic_types_float16"), ext.end());
}

// Runs the validator against the environment of each shader, because the rules differ: the FP16
// module's SPIR-V 1.3 is not accepted for vulkan1.0.
TEST(VulkanShaders, PassSpirvVal) {
  if (!onPath("spirv-val")) GTEST_SKIP() << "spirv-val not installed (spirv-tools)";
  TempDir dir;
  for (const auto& c : shaderCases()) {
    SCOPED_TRACE(c.name);
    auto file = dir / (std::string(c.name) + ".spv");
    writeWords(file, c.words);
    std::string err;
    auto r = runProcess(Context::background(),
                        {{"spirv-val", "--target-env", c.targetEnv, file}, "", [&](std::string_view s) { err += s; }});
    // First makes sure that the run gave a result at all. Whether the validator accepted the
    // module is the next check, which prints what the tool said.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok()) << r->out << err;
  }
  // The validator is not a pushover: a module cut short fails.
  auto cut = dir / "cut.spv";
  // A module with a function ends in OpFunctionEnd, a single word, so dropping the last three
  // words leaves the function open.
  writeWords(cut, fp32Shader().first(fp32Shader().size() - 3));
  auto r = runProcess(Context::background(), {{"spirv-val", "--target-env", "vulkan1.0", cut}, "", {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok());
}

// The embedded words are what the sources in the repository compile to.
TEST(VulkanShaders, MatchTheirSources) {
  if (!onPath("glslangValidator")) GTEST_SKIP() << "glslangValidator not installed (glslang-tools)";
  TempDir dir;
  for (const auto& c : shaderCases()) {
    SCOPED_TRACE(c.name);
    auto file = dir / (std::string(c.name) + ".spv");
    // The target environment has to be the one in the table, since it decides which SPIR-V version
    // the compiler writes.
    auto r = runProcess(Context::background(), {{"glslangValidator", "-V", "--target-env", c.targetEnv, "-o", file,
                                                 (shaderSources() / c.source).string()},
                                                "",
                                                {}});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->out;
    std::ifstream f(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // An ASSERT because the memcmp below reads that many bytes from both sides; with a shorter
    // embedded array it would run past the end.
    ASSERT_EQ(bytes.size(), c.words.size_bytes()) << "run scripts/gen-shaders.sh";
    EXPECT_EQ(std::memcmp(bytes.data(), c.words.data(), bytes.size()), 0) << "run scripts/gen-shaders.sh";
  }
}

// ---- small pieces ----

TEST(Vulkan, SymbolTable) {
  const auto& names = Vulkan::symbols();
  // A change to the number of entry points has to be made here and in the counts below. The single
  // names checked next pin the order at a few places.
  ASSERT_EQ(names.size(), 45u);
  EXPECT_STREQ(names.front(), "vkCreateInstance");
  EXPECT_STREQ(names[6], "vkEnumerateDeviceExtensionProperties");
  EXPECT_STREQ(names[20], "vkCreateDescriptorSetLayout");
  EXPECT_STREQ(names.back(), "vkResetFences");

  // Every field is filled, in table order, from the lookup.
  std::vector<std::string> asked;
  Vulkan vk;
  // The lookup returns the number of the call as a fake address, so a field's value tells which
  // lookup filled it. The fields are compared but not called.
  auto ok = vk.load([&](const char* n) -> void* {
    asked.push_back(n);
    return reinterpret_cast<void*>(asked.size());
  });
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(asked.size(), 45u);
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], names[i]);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vk.createInstance), 1u);
  // queueSubmit is the 41st name in the table. A field out of step with the names would hold
  // another number.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vk.queueSubmit), 41u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vk.resetFences), 45u);

  // The first missing symbol ends the lookup.
  asked.clear();
  // vkMapMemory is the 17th name, so 17 lookups show that loading stopped right there instead of
  // going through the remaining names.
  auto missing = vk.load([&](const char* n) -> void* {
    asked.push_back(n);
    return std::string_view(n) == "vkMapMemory" ? nullptr : reinterpret_cast<void*>(1);
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("vkMapMemory"), std::string::npos);
  EXPECT_EQ(asked.back(), "vkMapMemory");
  EXPECT_EQ(asked.size(), 17u);
}

// Ids are hexadecimal with an optional prefix in either case: 10de is 4318 and 2484 is 9348. The
// largest value is ffffffff. One digit more, a sign, a blank, a second prefix or a stray letter
// gives 0, the same as an empty text, so 0 means that there is no usable id.
TEST(Vulkan, PciID) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"0x10DE", 4318}, {"10de", 4318},           {"0X10de", 4318}, {"2484", 9348}, {"", 0},      {"0x", 0},
      {"1g", 0},        {"ffffffff", 0xffffffff}, {"100000000", 0}, {"-1", 0},      {" 10de", 0}, {"+10de", 0},
      {"0x0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pciID(c.text), c.want) << c.text;
}

TEST(Vulkan, StatusError) {
  EXPECT_EQ(vulkanError("create device", -3).text(), "create device (Vulkan status -3)");
  // VK_TIMEOUT is 2: a status that is positive in Vulkan can be an error here, and its number is
  // printed as it is.
  EXPECT_EQ(vulkanError("gpu.fp32/v1", VK_TIMEOUT).text(), "gpu.fp32/v1 (Vulkan status 2)");
  // The note for the card leaves out the step and the status, which appear in the error's own
  // text.
  EXPECT_EQ(graphicsMeasureNote(vulkanError("create device", -7)), "graphics test failed");
}

TEST(Vulkan, UnavailableIsRecognisedThroughWrapping) {
  // Wrapped twice, so that is() has to look through more than one layer.
  Error e = wrap("graphics", wrap("outer", errVulkanUnavailable()));
  EXPECT_TRUE(e.is(kVulkanUnavailable));
  EXPECT_EQ(errVulkanUnavailable().text(), "Vulkan runtime unavailable");
  // An error with the same text but made directly is not recognised. The test goes by the kind of
  // error, so rewording the message does not affect callers.
  EXPECT_FALSE(Error("Vulkan runtime unavailable").is(kVulkanUnavailable));
}

// ---- pairing ----

namespace {

// The inventory side of a pairing, with ids as hexadecimal text. dev() below takes them as
// numbers, as Vulkan reports them, so "10de" here corresponds to 4318 there.
GPUInfo entry(int id, std::string model, std::string vendor, std::string device, std::string kind = "discrete",
              bool tested = false) {
  GPUInfo g;
  g.ID = id;
  g.Model = std::move(model);
  g.VendorID = std::move(vendor);
  g.DeviceID = std::move(device);
  g.Kind = std::move(kind);
  g.Tested = tested;
  return g;
}

// The handle is null because the cases are told apart by name, ids and type alone.
VulkanDevice dev(std::string name, uint32_t vendor, uint32_t device,
                 uint32_t kind = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
  return {VK_NULL_HANDLE, std::move(name), vendor, device, kind};
}

}  // namespace

// Each case names one rule of the pairing. Several use a device that would match by its ids and
// change one thing, such as the device type or the selection, so that the outcome can be put down
// to that rule.
TEST(AssignVulkan, Cases) {
  const GPUInfo rtx = entry(0, "NVIDIA GeForce RTX 3070", "10de", "2484");
  const GPUInfo rtx2 = entry(1, "NVIDIA GeForce RTX 3070", "10de", "2484");
  const GPUInfo igpu = entry(1, "Intel UHD Graphics 630", "8086", "3e92", "integrated");
  const GPUInfo v3d = entry(0, "V3D 4.2", "", "", "integrated");
  const GPUInfo bochs = entry(0, "", "1234", "1111", "virtual");
  const auto llvmpipe = dev("llvmpipe (LLVM 15.0.6, 256 bits)", 0x10005, 0, VK_PHYSICAL_DEVICE_TYPE_CPU);

  struct Case {
    const char* name;
    std::vector<GPUInfo> gpus;
    std::vector<VulkanDevice> devices;
    std::string selection;
    // One element per Vulkan device: the graphics entry it was paired with, or -1. With no devices
    // it is empty.
    std::vector<int> assignment;
    // Entries left unpaired because they cannot be told from an identical card. Two equal cards
    // give {0, 1}; if OpenCL has already measured the first, only entry 1 is listed.
    std::set<int> ambiguous;
  } cases[] = {
      {"ids decide, whatever the names", {rtx}, {dev("Some Other Name", 4318, 9348)}, "all", {0}, {}},
      {"software renderer only", {rtx}, {llvmpipe}, "all", {-1}, {}},
      {"CPU device type with a plain name",
       {rtx},
       {dev("Fancy CPU", 4318, 9348, VK_PHYSICAL_DEVICE_TYPE_CPU)},
       "all",
       {-1},
       {}},
      {"software name with a GPU type", {rtx}, {dev("SwiftShader Device", 4318, 9348)}, "all", {-1}, {}},
      {"two identical cards", {rtx, rtx2}, {dev("RTX", 4318, 9348), dev("RTX", 4318, 9348)}, "all", {-1, -1}, {0, 1}},
      {"two drivers for one card: the first wins",
       {rtx, igpu},
       {dev("NVIDIA GeForce RTX 3070", 4318, 9348), dev("NVK", 4318, 9348)},
       "all",
       {0, -1},
       {}},
      {"each device its own entry",
       {rtx, igpu},
       {dev("Intel(R) UHD Graphics 630 (CFL GT2)", 0x8086, 0x3e92), dev("NVIDIA GeForce RTX 3070", 4318, 9348)},
       "",
       {1, 0},
       {}},
      {"measured by OpenCL: never claimed",
       {entry(0, "RTX", "10de", "2484", "discrete", true)},
       {dev("RTX", 4318, 9348)},
       "all",
       {-1},
       {}},
      {"OpenCL measured one of two identical cards",
       {entry(0, "RTX", "10de", "2484", "discrete", true), rtx2},
       {dev("RTX", 4318, 9348)},
       "all",
       {-1},
       {1}},
      {"not wanted", {rtx, igpu}, {dev("NVIDIA GeForce RTX 3070", 4318, 9348)}, "1", {-1}, {}},
      {"selected by id", {rtx, igpu}, {dev("Intel UHD Graphics 630", 0x8086, 0x3e92)}, "1", {1}, {}},
      {"no ids: paired by name",
       {v3d},
       {dev("V3D 4.2", 0x14e4, 0x55701c33, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)},
       "all",
       {0},
       {}},
      {"name fall-back needs an entry without ids",
       {entry(0, "V3D 4.2", "14e4", "0001")},
       {dev("V3D 4.2", 0x14e4, 0x2)},
       "all",
       {-1},
       {}},
      {"a device reporting zero ids never matches entries without ids", {v3d}, {dev("Other", 0, 0)}, "all", {-1}, {}},
      {"virtual entries are never candidates", {bochs}, {dev("QEMU", 0x1234, 0x1111)}, "all", {-1}, {}},
      {"selection none", {rtx}, {dev("RTX", 4318, 9348)}, "none", {-1}, {}},
      {"no devices", {rtx}, {}, "all", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assignVulkan(c.gpus, c.devices, c.selection);
    EXPECT_EQ(got.assignment, c.assignment);
    EXPECT_EQ(got.ambiguous, c.ambiguous);
  }
}

// ---- the scripted driver: set-up paths of one measurement ----

namespace {

// The release lines of the log must undo its creation lines exactly, last created first.
void expectReleasedInReverse(const std::vector<std::string>& log) {
  std::vector<std::string> made, released;
  for (const auto& l : log) {
    // Lines without a sign, such as "record" or "submit", are skipped here.
    if (l[0] == '+') made.push_back(l.substr(1));
    if (l[0] == '-') released.push_back(l.substr(1));
  }
  // "+Device 0x100" and then "+Buffer 0x101" have to be answered by "-Buffer 0x101" and then
  // "-Device 0x100". Since the whole lists are compared with their handles, an object that is
  // forgotten, released twice or released out of turn shows up too.
  std::reverse(made.begin(), made.end());
  EXPECT_EQ(released, made);
}

// Keeps the kind and drops the handle: in "-Buffer 0x101" the space is at index 7, so six
// characters are taken, giving "Buffer".
std::vector<std::string> releases(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& l : log)
    if (l[0] == '-') out.push_back(l.substr(1, l.find(' ') - 1));
  return out;
}

// The handle the fake gives its first device, so a test can call the table directly without
// listing the devices first.
VkPhysicalDevice fakePhysical() { return reinterpret_cast<VkPhysicalDevice>(uint64_t{0x42}); }

}  // namespace

// Vulkan's name field has 256 bytes including the terminator. A name of 255 bytes is therefore the
// longest that can be found, and a wanted name of 256 has to be answered with no, even though the
// listed name is its beginning.
TEST(VulkanFake, ExtensionList) {
  struct Case {
    const char* name;
    std::vector<std::string> exts;
    std::string want;
    bool has;
  } cases[] = {
      {"listed", {"VK_KHR_a", "VK_KHR_shader_float16_int8", "VK_KHR_b"}, "VK_KHR_shader_float16_int8", true},
      {"prefix only", {"VK_KHR_shader_float16_int8_more"}, "VK_KHR_shader_float16_int8", false},
      {"shorter", {"VK_KHR_shader_float16"}, "VK_KHR_shader_float16_int8", false},
      {"none", {}, "VK_KHR_shader_float16_int8", false},
      {"name of 256 bytes", {std::string(255, 'x')}, std::string(256, 'x'), false},
      {"name of 255 bytes", {std::string(255, 'x')}, std::string(255, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver for each case, so that logs and handle numbers start afresh. Its table has to
    // be taken after that, because this makes it the current one.
    vktest::FakeDriver f;
    f.extensions = c.exts;
    auto vk = f.table();
    EXPECT_EQ(vk.deviceHasExtension(fakePhysical(), c.want), c.has);
  }

  // 600 extensions: only 512 are read, the second call is incomplete, so the answer is no.
  vktest::FakeDriver f;
  f.extensions.clear();
  for (int i = 0; i < 599; ++i) f.extensions.push_back("VK_EXT_filler_" + std::to_string(i));
  // Placed fourth, well within the 512 that are read. The expected no therefore comes from the
  // incomplete status and not from the extension being out of reach.
  f.extensions.insert(f.extensions.begin() + 3, "VK_KHR_shader_float16_int8");
  auto vk = f.table();
  EXPECT_FALSE(vk.deviceHasExtension(fakePhysical(), "VK_KHR_shader_float16_int8"));
  // 0 stands for the count request. The second request asks for 512, not for the 600 that were
  // reported.
  EXPECT_EQ(f.extensionRequests, (std::vector<uint32_t>{0, 512}));
}

// In bits, bit i allows memory type i. For example, 0x6 rules out type 0, so the device-local type
// 2 is chosen although type 0 is device-local as well.
TEST(VulkanFake, MemoryType) {
  constexpr auto L = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, V = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                 C = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, K = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  struct Case {
    const char* name;
    std::vector<VkMemoryPropertyFlags> types;
    uint32_t bits;
    VkMemoryPropertyFlags required, preferred;
    // Empty when no allowed type has the required flags. That includes a bit that points past the
    // types the device has: with one type, 0x2 leaves nothing to choose.
    std::optional<uint32_t> want;
  } cases[] = {
      {"preferred wins", {V | C, L, V | C | K}, 0x7, V | C, K, 2},
      {"required alone when nothing preferred fits", {L, V | C}, 0x3, V | C, K, 1},
      {"no device-local memory: lowest allowed", {V | C, V | C | K}, 0x3, 0, L, 0},
      {"bits exclude the best", {L, V | C, L}, 0x6, 0, L, 2},
      {"none", {L}, 0x1, V | C, 0, std::nullopt},
      {"bit set beyond the type count", {L}, 0x2, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::FakeDriver f;
    f.memoryTypes = c.types;
    auto vk = f.table();
    EXPECT_EQ(vk.memoryType(fakePhysical(), c.bits, c.required, c.preferred), c.want);
  }
}

// Lets one set-up step fail at a time and checks the error's wording and that what was made before
// it is undone. The statuses vary, so an error that dropped the driver's own code would be caught.
TEST(VulkanFake, SetUpFailuresReleaseEverything) {
  struct Case {
    const char* step;
    VkResult result;
    std::string error;
  } cases[] = {
      {"CreateDevice", VK_ERROR_INITIALIZATION_FAILED, "create device (Vulkan status -3)"},
      {"CreateBuffer", VK_ERROR_OUT_OF_DEVICE_MEMORY, "create buffer (Vulkan status -2)"},
      {"AllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY, "allocate memory (Vulkan status -2)"},
      {"BindBufferMemory", VK_ERROR_OUT_OF_HOST_MEMORY, "bind memory (Vulkan status -1)"},
      {"MapMemory", VK_ERROR_MEMORY_MAP_FAILED, "map memory (Vulkan status -5)"},
      {"CreateShaderModule", VK_ERROR_OUT_OF_HOST_MEMORY, "create shader (Vulkan status -1)"},
      {"CreateDescriptorSetLayout", VK_ERROR_OUT_OF_HOST_MEMORY, "create set layout (Vulkan status -1)"},
      {"CreatePipelineLayout", VK_ERROR_OUT_OF_HOST_MEMORY, "create pipeline layout (Vulkan status -1)"},
      {"CreateComputePipelines", VK_ERROR_INVALID_SHADER_NV, "compile shader (Vulkan status -1000012000)"},
      {"CreateDescriptorPool", VK_ERROR_FRAGMENTATION, "create descriptor pool (Vulkan status -1000161000)"},
      {"AllocateDescriptorSets", VK_ERROR_OUT_OF_POOL_MEMORY, "allocate descriptor set (Vulkan status -1000069000)"},
      {"CreateCommandPool", VK_ERROR_OUT_OF_HOST_MEMORY, "create command pool (Vulkan status -1)"},
      {"AllocateCommandBuffers", VK_ERROR_OUT_OF_HOST_MEMORY, "allocate command buffer (Vulkan status -1)"},
      {"BeginCommandBuffer", VK_ERROR_OUT_OF_HOST_MEMORY, "begin command buffer (Vulkan status -1)"},
      {"EndCommandBuffer", VK_ERROR_OUT_OF_DEVICE_MEMORY, "end command buffer (Vulkan status -2)"},
      {"CreateFence", VK_ERROR_OUT_OF_HOST_MEMORY, "create fence (Vulkan status -1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    vktest::FakeDriver f;
    // The key is the step name that the fake looks up, which is also why it serves as the trace
    // label.
    f.failing[c.step] = c.result;
    auto vk = f.table();
    auto r = vk.measure(Context::background(), fakePhysical(), 3, GraphicsOptions{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // Finding the end of the log means that there is no "submit" line.
    EXPECT_EQ(f.log.end(), std::find(f.log.begin(), f.log.end(), "submit")) << "nothing runs after a failed set-up";
    expectReleasedInReverse(f.log);
    // When the device itself cannot be created, nothing is released, and back() on the empty list
    // would be undefined.
    if (std::string(c.step) != "CreateDevice") {
      EXPECT_EQ(releases(f.log).back(), "Device");
    }
  }

  vktest::FakeDriver noCompute;
  // Neither family can compute. The empty log shows that this is found out before a device is
  // created.
  noCompute.families = {VK_QUEUE_GRAPHICS_BIT, VK_QUEUE_TRANSFER_BIT};
  auto vk = noCompute.table();
  auto r = vk.measure(Context::background(), fakePhysical(), 0, GraphicsOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no compute queue");
  EXPECT_TRUE(noCompute.log.empty());

  vktest::FakeDriver noMemory;
  noMemory.memoryTypes = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
  // Taking the second driver's table also makes that driver current, so noCompute gets no further
  // calls.
  vk = noMemory.table();
  r = vk.measure(Context::background(), fakePhysical(), 0, GraphicsOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no suitable memory type");
  // The buffer exists at this point because its requirements say which memory types are allowed.
  // It and the device are what has to be undone.
  EXPECT_EQ(releases(noMemory.log), (std::vector<std::string>{"Buffer", "Device"}));
}

TEST(VulkanFake, ObjectsAndReleaseOrder) {
  // Compute only on the third family, no device-local memory; set-up ends at the fence.
  vktest::FakeDriver f;
  // Two families can compute, at index 2 and 3; the first of them has to be used for the device as
  // well as for the command pool.
  f.families = {VK_QUEUE_GRAPHICS_BIT, VK_QUEUE_TRANSFER_BIT, VK_QUEUE_COMPUTE_BIT, VK_QUEUE_COMPUTE_BIT};
  f.memoryTypes = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT};
  // The fence is the last thing set up, so this stops the measurement with all command buffers
  // recorded and none submitted.
  f.failing["CreateFence"] = VK_ERROR_OUT_OF_HOST_MEMORY;
  auto vk = f.table();
  auto r = vk.measure(Context::background(), fakePhysical(), 0, GraphicsOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(f.deviceFamilies, (std::vector<uint32_t>{2}));
  EXPECT_EQ(f.poolFamilies, (std::vector<uint32_t>{2}));
  // One allocation for each of the four buffers. With a single type on offer they all fall back to
  // type 0, including those that would prefer device-local memory.
  EXPECT_EQ(f.allocatedTypes, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(f.shaderSizes, (std::vector<std::size_t>{fp32Shader().size_bytes(), fp16Shader().size_bytes()}));
  // FP32, FP16 and five copies recorded, each between the two barriers.
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "record"), 7);
  std::vector<std::string> commands;
  for (const auto& l : f.log)
    if (l == "record" || l.starts_with("barrier") || l.starts_with("dispatch") || l.starts_with("copy"))
      commands.push_back(l);
  // Buffers are made in the order staging, A, B, readback, each followed by its memory.
  const std::string staging = "0x101", a = "0x103", b = "0x105", back = "0x107";
  // Stage 0x10000 is all commands. Access 0x10000 is memory write, and 0x18000 is memory read and
  // write, so earlier writes are visible to whatever the recorded command does.
  const std::string before = "barrier 0x10000/0x10000 deps 0 memory 1 buffer 0 image 0 0x10000/0x18000";
  // Stage 0x14000 adds the host (0x4000) to all commands, and access 0xa000 is memory read plus
  // host read (0x2000). This makes the results visible to the processor, which reads them through
  // the mapping.
  const std::string after = "barrier 0x10000/0x14000 deps 0 memory 1 buffer 0 image 0 0x10000/0xa000";
  // Builds the line just as the fake's cmdCopyBuffer() writes it: one region, both offsets 0.
  auto copy = [](const std::string& from, const std::string& to, const char* size) {
    return "copy 1 " + from + "->" + to + " 0 0 " + size;
  };
  EXPECT_EQ(commands,
            (std::vector<std::string>{"record", before, "dispatch 1024 1 1",          after,     // FP32
                                      "record", before, "dispatch 1024 1 1",          after,     // FP16
                                      "record", before, copy(staging, a, "33554432"), after,     // upload
                                      "record", before, copy(a, b, "33554432"),       after,     // memory bandwidth
                                      "record", before, copy(b, back, "262144"),      after,     // compute read-back
                                      "record", before, copy(a, back, "33554432"),    after,     // upload read-back
                                      "record", before, copy(b, back, "33554432"),    after}));  // bandwidth read-back
  // The first two are the FP16 pipeline and its module, which are created last. The fence is
  // missing because its creation failed.
  EXPECT_EQ(releases(f.log),
            (std::vector<std::string>{"Pipeline", "ShaderModule", "CommandPool", "DescriptorPool", "Pipeline",
                                      "PipelineLayout", "SetLayout", "ShaderModule", "Map", "Map", "Memory", "Buffer",
                                      "Memory", "Buffer", "Memory", "Buffer", "Memory", "Buffer", "Device"}));
  expectReleasedInReverse(f.log);
}

TEST(VulkanFake, Float16) {
  struct Case {
    const char* name;
    std::vector<std::string> exts;
    bool refuse = false;
    uint32_t api = VK_MAKE_API_VERSION(0, 1, 3, 0);
    const char* fail = nullptr;
    // One element for each attempt to create a device, so a refusal followed by a second try gives
    // two.
    std::vector<uint32_t> extensionCounts;
    std::vector<bool> chains;
    // The first counts attempts to create a shader module, the second the recorded command
    // buffers: seven with FP16 and six without.
    std::size_t shaders, records;
  } cases[] = {
      {"offered and taken",
       {"VK_KHR_shader_float16_int8"},
       false,
       VK_MAKE_API_VERSION(0, 1, 3, 0),
       nullptr,
       {1},
       {true},
       2,
       7},
      {"not offered", {"VK_KHR_other"}, false, VK_MAKE_API_VERSION(0, 1, 3, 0), nullptr, {0}, {false}, 1, 6},
      {"refused: created again without it",
       {"VK_KHR_shader_float16_int8"},
       true,
       VK_MAKE_API_VERSION(0, 1, 3, 0),
       nullptr,
       {1, 0},
       {true, false},
       1,
       6},
      {"a Vulkan 1.0 device cannot take the SPIR-V 1.3 shader",
       {"VK_KHR_shader_float16_int8"},
       false,
       VK_MAKE_API_VERSION(0, 1, 0, 68),
       nullptr,
       {0},
       {false},
       1,
       6},
      {"FP16 module refused",
       {"VK_KHR_shader_float16_int8"},
       false,
       VK_MAKE_API_VERSION(0, 1, 3, 0),
       "CreateShaderModule16",
       {1},
       {true},
       2,
       6},
      {"FP16 pipeline fails to compile",
       {"VK_KHR_shader_float16_int8"},
       false,
       VK_MAKE_API_VERSION(0, 1, 3, 0),
       "CreateComputePipelines2",
       {1},
       {true},
       2,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::FakeDriver f;
    f.extensions = c.exts;
    f.refuseFloat16 = c.refuse;
    f.apiVersion = c.api;
    // Two of the cases use the numbered keys, which the fake applies to the FP16 module or the
    // second pipeline and not to the FP32 ones.
    if (c.fail) f.failing[c.fail] = VK_ERROR_OUT_OF_HOST_MEMORY;
    f.failing["CreateFence"] = VK_ERROR_OUT_OF_HOST_MEMORY;  // stop before the tests
    auto vk = f.table();
    auto r = vk.measure(Context::background(), fakePhysical(), 0, GraphicsOptions{});
    ASSERT_FALSE(r.has_value());
    // The fence's status shows that set-up went on past the FP16 trouble. Had that ended it, the
    // error would name the shader or the device instead.
    EXPECT_EQ(r.error().text(), "create fence (Vulkan status -1)") << "an FP16 failure is never the device's error";
    EXPECT_EQ(f.deviceExtensionCounts, c.extensionCounts);
    EXPECT_EQ(f.deviceFeatureChains, c.chains);
    // A refused module counts here too, since the fake notes its size before it fails. Hence 2 in
    // the case where the module is refused.
    EXPECT_EQ(f.shaderSizes.size(), c.shaders);
    EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "record"), static_cast<long>(c.records));
    expectReleasedInReverse(f.log);
  }
}

// A run that does not finish within the fence timeout may still be going: the test
// fails with the timeout status, nothing more is submitted or waited for, and the
// device's objects, still in use, are neither reset nor released.
TEST(VulkanFake, TimedOutRunLeavesTheDeviceAlone) {
  vktest::FakeDriver f;
  // The device is not listed as hanging, so the submission does write the expected output. The
  // timeout status alone has to decide that the run failed.
  f.failing["WaitForFences"] = VK_TIMEOUT;
  auto vk = f.table();
  std::vector<std::string> announced;
  GraphicsOptions opts;
  // A test is announced before its result is known, so the FP32 test shows up here although it
  // fails, and the tests after it do not.
  opts.Progress = [&](const result::TestInfo& row) { announced.push_back(row.ID); };
  auto r = vk.measure(Context::background(), fakePhysical(), 0, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "gpu.fp32/v1 (Vulkan status 2)");
  // Beside its text the error carries a kind that tells a hung device from an ordinary failure;
  // callers need that to know its objects must be left alone.
  EXPECT_TRUE(r.error().is(kDeviceHung));
  EXPECT_EQ(announced, (std::vector<std::string>{"gpu.fp32/v1"}));
  std::vector<std::string> run;
  for (const auto& l : f.log)
    if (l == "submit" || l.starts_with("wait") || l == "reset") run.push_back(l);
  // Vulkan timeouts are in nanoseconds, so this is a wait of five seconds. No reset and no second
  // wait follow it.
  EXPECT_EQ(run, (std::vector<std::string>{"submit", "wait 5000000000"}));
  EXPECT_TRUE(releases(f.log).empty());
}

// Two cards, the first of which hangs: it costs only its own results. The second is
// measured in full, and the runtime is left as it is for the hung card's sake.
TEST(VulkanFake, HungDeviceCostsOnlyItsOwnResults) {
  vktest::FakeDriver f;
  f.extensions = {};  // three tests per card
  // Different device ids, so that the two cards can be told apart and neither pairing is
  // ambiguous.
  f.deviceIDs = {0x2484, 0x2486};
  // 0x42 is the handle of the first device in the list, the one with id 0x2484.
  f.hanging = {0x42};
  auto vk = f.table();
  VkInstance instance = VK_NULL_HANDLE;
  // The null create info is possible because the fake does not read it. A real runtime needs one.
  ASSERT_EQ(vk.createInstance(nullptr, nullptr, &instance), VK_SUCCESS);
  std::vector<GPUInfo> gpus = {entry(0, "NVIDIA GeForce RTX 3070", "10de", "2484"),
                               entry(1, "NVIDIA GeForce RTX 3060 Ti", "10de", "2486")};
  std::vector<std::string> warnings;
  GraphicsOptions opts;
  opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto out = benchmarkVulkanWith(Context::background(), gpus, "all", opts, vk, instance);

  EXPECT_TRUE(out.deviceHung);
  // A hung card is reported by the flag and a warning. The error of the whole run stays empty,
  // because the second card still gave results.
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"graphics NVIDIA GeForce RTX 3070 (Vulkan): gpu.fp32/v1 (Vulkan status 2)"}));
  EXPECT_FALSE(gpus[0].Tested);
  EXPECT_EQ(gpus[0].Note, "graphics test failed");
  EXPECT_TRUE(gpus[1].Tested);
  EXPECT_EQ(gpus[1].API, "vulkan");
  std::vector<std::string> ids;
  for (const auto& r : out.results) {
    ids.push_back(r.Test);
    EXPECT_EQ(r.Device, 1);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"}));

  // The number is UINT64_MAX, a wait without end. The fake returns from such a wait at once, so
  // that a mistake shows up here as a log line instead of blocking the test.
  EXPECT_EQ(std::find(f.log.begin(), f.log.end(), "wait 18446744073709551615"), f.log.end()) << "waited without end";
  // The hung card's device was created first; none of its objects is released, and the
  // instance stays too. The other card's objects are all released.
  std::vector<std::string> devices;
  // "+Device " has eight characters, so what is left is the handle.
  for (const auto& l : f.log)
    if (l.starts_with("+Device ")) devices.push_back(l.substr(8));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(std::find(f.log.begin(), f.log.end(), "-Device " + devices[0]), f.log.end());
  EXPECT_NE(std::find(f.log.begin(), f.log.end(), "-Device " + devices[1]), f.log.end());
  EXPECT_EQ(std::find_if(f.log.begin(), f.log.end(), [](const std::string& l) { return l.starts_with("-Instance"); }),
            f.log.end());
  std::size_t made = 0, released = 0;
  for (const auto& l : f.log) {
    // The instance is left out because the test made it itself; it would add one to the difference
    // below.
    if (l.starts_with("+") && !l.starts_with("+Instance")) ++made;
    if (l.starts_with("-")) ++released;
  }
  // Device, 4 buffers, 4 memory objects, 2 mappings, shader module, set layout, pipeline
  // layout, pipeline, descriptor pool, command pool and fence.
  EXPECT_EQ(made - released, 18u) << "the hung card keeps its objects";
}

TEST(VulkanFake, CancelledBeforeTheFirstRun) {
  vktest::FakeDriver f;
  auto vk = f.table();
  Context ctx = Context::background().withCancel();
  // Cancelled before measure() is called, so no timing is involved in whether the first run
  // starts.
  ctx.cancel();
  auto r = vk.measure(ctx, fakePhysical(), 0, GraphicsOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(std::find(f.log.begin(), f.log.end(), "submit"), f.log.end());
  // Holds for an empty log as well as for a finished set-up, so the test does not fix how far the
  // set-up gets before the cancellation is noticed.
  expectReleasedInReverse(f.log);
}

// ---- no loader ----

TEST(Vulkan, MissingLoader) {
  // A library name that does not exist, so the test gives the same result on machines with and
  // without a Vulkan loader.
  auto lib = vulkanLibrary("libvulkan-missing-for-tests.so.1");
  ASSERT_FALSE(lib.has_value());
  EXPECT_TRUE(lib.error().text().starts_with("Vulkan runtime unavailable: ")) << lib.error().text();
  EXPECT_NE(lib.error().text().find("libvulkan-missing-for-tests.so.1"), std::string::npos);

  std::vector<GPUInfo> gpus = {entry(0, "NVIDIA GeForce RTX 3070", "10de", "2484")};
  auto out = benchmarkVulkanFrom(Context::background(), gpus, "all", {}, "libvulkan-missing-for-tests.so.1");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->is(kVulkanUnavailable));
  // The kind's plain text, without the loader's details that vulkanLibrary() puts after the colon.
  EXPECT_EQ(out.error->text(), "Vulkan runtime unavailable");
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(gpus[0].Note, "");  // the caller decides the note

  // With PELMORA_GPU_API=vulkan the card ends with the no-runtime note.
  GraphicsBackends backends{
      [](const Context&, std::vector<GPUInfo>&, const std::string&, const GraphicsOptions&) -> GraphicsOutcome {
        // With Vulkan chosen explicitly, the other back end is not a fall-back, so a call to it is
        // a failure in itself.
        ADD_FAILURE() << "OpenCL must not run";
        return {};
      },
      [](const Context& c, std::vector<GPUInfo>& g, const std::string& s, const GraphicsOptions& o) {
        // Passes the arguments on and replaces just the library name, so the rest of the path is
        // the one the program uses.
        return benchmarkVulkanFrom(c, g, s, o, "libvulkan-missing-for-tests.so.1");
      },
      "vulkan"};
  std::vector<std::string> warnings;
  GraphicsOptions opts;
  opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto results = Graphics(Context::background(), gpus, "all", opts, backends);
  EXPECT_TRUE(results.empty());
  // The note names both runtimes although OpenCL was not tried.
  EXPECT_EQ(gpus[0].Note, "no OpenCL or Vulkan runtime");
  EXPECT_FALSE(gpus[0].Tested);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "graphics: no OpenCL or Vulkan runtime"), warnings.end());
}

// ---- lavapipe: the real runtime on the processor ----

namespace {

std::string sha256(std::span<const uint8_t> data) { return pelmora::testing::sha256Hex(data); }

// The expected proofs worked out here from the definitions, with the C library's fmaf.
std::map<std::string, std::string> expectedProofs() {
  // 65536 bytes for the two compute tests, one per invocation, and 32 MiB for the copied pattern.
  std::vector<uint8_t> fp32(65536), fp16(65536), pattern(33554432);
  for (std::size_t i = 0; i < fp32.size(); ++i) {
    // The start value depends on the low eight bits of i, so the results repeat every 256 items.
    float a = static_cast<float>(i & 255) * 0.03125f;
    float b = a + 1.0f;
    for (int j = 0; j < 1024; ++j) {
      // fmaf rounds once per step, as the shader's fused operation does. A separate multiplication
      // and addition would round twice, and the difference could build up over 1024 steps.
      a = std::fmaf(a, 0.999f, 0.125f);
      b = std::fmaf(b, 0.997f, 0.25f);
    }
    // The sum is rounded to a whole number before it is hashed, which absorbs tiny differences
    // between processors. For i = 0, a ends near 80.13 and b near 79.54, so the sum of about
    // 159.67 gives the byte 160.
    fp32[i] = static_cast<uint8_t>(std::lround(a + b) & 0xff);
    fp16[i] = static_cast<uint8_t>(i & 255);
  }
  // The shifted terms keep the pattern from repeating every 256 bytes: byte 0 is 0, byte 128 is
  // 128 ^ 1 = 129 and byte 256 is 2. Data copied to a wrong offset would thus change the hash.
  for (std::size_t k = 0; k < pattern.size(); ++k) pattern[k] = static_cast<uint8_t>(k ^ (k >> 7) ^ (k >> 17));
  auto p = sha256(pattern);
  // Upload and memory bandwidth share a proof because both move the same pattern and read it back
  // whole.
  return {{"gpu.fp32/v1", sha256(fp32)}, {"gpu.fp16/v1", sha256(fp16)}, {"gpu.upload/v1", p}, {"gpu.membw/v1", p}};
}

// Sorts its own copy, so the samples keep their order for printing. It needs at least one value;
// with three it returns the one at index 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

TEST(Lavapipe, MeasureGivesTheReferenceProofs) {
  vktest::Lavapipe lp;
  // A missing runtime skips the test, while a missing validation layer only prints a note, since
  // the proofs can be checked without it.
  if (!lp.ready()) GTEST_SKIP() << "lavapipe unavailable: " << lp.why() << " (install libvulkan1 mesa-vulkan-drivers)";
  if (!lp.validating()) std::printf("note: Vulkan validation layer not installed; running without it\n");

  std::vector<std::string> announced;
  GraphicsOptions opts;
  opts.Progress = [&](const result::TestInfo& row) { announced.push_back(row.ID); };
  auto r = lp.table().measure(Context::background(), lp.device(), 5, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();

  const bool float16 = lp.table().deviceHasExtension(lp.device(), "VK_KHR_shader_float16_int8");
  std::vector<std::string> want = {"gpu.fp32/v1", "gpu.upload/v1", "gpu.membw/v1"};
  // FP16 is an optional test and comes second, right after FP32, hence the insertion at begin() +
  // 1.
  if (float16) want.insert(want.begin() + 1, "gpu.fp16/v1");
  EXPECT_EQ(announced, want);

  auto proofs = expectedProofs();
  std::vector<std::string> got;
  for (const auto& res : *r) {
    got.push_back(res.Test);
    EXPECT_EQ(res.Device, 5);
    // Compared with the hash worked out in this file and, in the next line, with the one the
    // program carries. A mistake in the program's table cannot hide behind a matching kernel.
    EXPECT_EQ(res.Proof, proofs[res.Test]) << res.Test;
    EXPECT_EQ(res.Proof, result::GPUProof(res.Test)) << res.Test;
    // An ASSERT, because the lines below dereference the samples.
    ASSERT_TRUE(res.Samples.has_value());
    EXPECT_EQ(res.Samples->size(), 3u);
    EXPECT_EQ(res.Value, median(*res.Samples));
    EXPECT_EQ(res.Threads, 1);
    EXPECT_GE(res.DurationMS, 1000);  // the warm-up alone takes a second
    std::printf("lavapipe %s: %g %s, samples", res.Test.c_str(), res.Value, res.Unit.c_str());
    for (double s : *res.Samples) std::printf(" %g", s);
    std::printf("\n");
  }
  EXPECT_EQ(got, want);

  // Read after measure() has returned, so messages about the release of its objects are included.
  // Each one fails the test with its own text; without the layer the list is empty.
  for (const auto& m : lp.messages()) ADD_FAILURE() << "validation: " << m;
}

// The real back end on this machine, where the only Vulkan device is lavapipe: the
// discrete card of the desktop inventory is not measured and says why.
TEST(Lavapipe, BenchmarkVulkanLeavesTheCardUnmatched) {
  vktest::Lavapipe lp;
  if (!lp.ready()) GTEST_SKIP() << "lavapipe unavailable: " << lp.why();
  // The expected note holds only where the machine has nothing but software renderers. With a real
  // device the card of the fixture might be paired and measured.
  for (const auto& n : lp.deviceNames())
    if (!softwareGraphics(n)) GTEST_SKIP() << "this machine has a real Vulkan device: " << n;

  std::ifstream f(std::string(PELMORA_FIXTURES) + "/desktop-intel-igpu-nvidia/expected/machine.json");
  std::stringstream text;
  text << f.rdbuf();
  result::Machine machine;
  ASSERT_TRUE(result::decodeJSON(text.str(), machine).has_value());
  const std::vector<GPUInfo>& all = machine.GPUs;
  std::vector<GPUInfo> gpus;
  // Leaves out the integrated chip of the same inventory, so that one card, one note and one
  // warning are expected.
  for (auto& g : all)
    if (g.Kind == "discrete") gpus.push_back(g);
  ASSERT_EQ(gpus.size(), 1u);

  // The environment picks Vulkan alone, as a user would.
  const char* before = std::getenv("PELMORA_GPU_API");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("PELMORA_GPU_API", "vulkan", 1);
  // The variable is read in this call. It can therefore be put back straight away, before an
  // assertion could leave the test early with the change still in place.
  GraphicsBackends backends = defaultGraphicsBackends();
  if (saved)
    ::setenv("PELMORA_GPU_API", saved->c_str(), 1);
  else
    ::unsetenv("PELMORA_GPU_API");
  ASSERT_EQ(backends.api, "vulkan");
  // Replaces just the OpenCL half, so Vulkan stays the real back end while a stray call to the
  // other one fails the test.
  backends.openCL = [](const Context&, std::vector<GPUInfo>&, const std::string&,
                       const GraphicsOptions&) -> GraphicsOutcome {
    ADD_FAILURE() << "OpenCL must not run";
    return {};
  };

  std::vector<std::string> warnings;
  GraphicsOptions opts;
  opts.Warn = [&](const std::string& w) { warnings.push_back(w); };
  // Lavapipe is found but is a software renderer, so it is not paired with the card. The note
  // therefore speaks of a device that did not match and not of a missing runtime.
  auto results = Graphics(Context::background(), gpus, "all", opts, backends);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(gpus[0].Note, "Vulkan device did not match this graphics chip");
  EXPECT_FALSE(gpus[0].Tested);
  // The field stays empty because no back end measured the card.
  EXPECT_EQ(gpus[0].API, "");
  EXPECT_EQ(warnings,
            std::vector<std::string>{"NVIDIA GeForce RTX 3070: Vulkan device did not match this graphics chip"});
}
