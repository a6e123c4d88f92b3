#include "bench/gpu/graphics.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "bench/gpu/opencl.hpp"
#include "bench/gpu/vulkan.hpp"

namespace pelmora::bench {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void removeAll(std::string& s, std::string_view part) {
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at)) s.erase(at, part.size());
}

// Some wanted entry is still untested: the Vulkan pass has work to do.
bool graphicsLeft(const std::vector<result::GPUInfo>& gpus, std::string_view selection) {
  for (const auto& g : gpus)
    if (gpuWanted(selection, g) && !g.Tested) return true;
  return false;
}

bool graphicsNoted(const std::vector<result::GPUInfo>& gpus) {
  for (const auto& g : gpus)
    if (!g.Note.empty()) return true;
  return false;
}

void append(std::vector<result::Result>& to, std::vector<result::Result>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Whether any inventory entry, of any kind, has the device's name key or vendor id.
bool resemblesEntry(const std::vector<result::GPUInfo>& gpus, const openCLDevice& device) {
  const std::string key = graphicsKey(device.name);
  const std::string vendor = device.vendor == 0 ? "" : format("%04x", device.vendor);
  for (const auto& g : gpus) {
    if (!key.empty() && graphicsKey(g.Model) == key) return true;
    if (!vendor.empty() && equalFold(g.VendorID, vendor)) return true;
  }
  return false;
}

}  // namespace

GraphicsBackends defaultGraphicsBackends() {
  GraphicsBackends b{benchmarkOpenCL, benchmarkVulkan, std::nullopt};
  if (const char* v = std::getenv("PELMORA_GPU_API")) b.api = v;
  return b;
}

bool gpuWanted(std::string_view selection, const result::GPUInfo& g) {
  if (g.Kind == "virtual") return false;
  if (selection == "none") return false;
  if (selection.empty() || selection == "all") return true;
  return selection == std::to_string(g.ID);
}

bool GraphicsWanted(const std::vector<result::GPUInfo>& gpus, std::string_view selection) {
  for (const auto& g : gpus)
    if (gpuWanted(selection, g)) return true;
  return false;
}

void NoteUntested(std::vector<result::GPUInfo>& gpus, std::string_view selection, const std::string& note) {
  for (auto& g : gpus)
    if (gpuWanted(selection, g) && !g.Tested && g.Note.empty()) g.Note = note;
}

std::string graphicsFailureNote(const Error& err) {
  const std::string& t = err.text();
  if (err.is(ErrorKind::DeadlineExceeded) || contains(t, "time limit")) return "graphics time limit reached";
  if (contains(t, "no OpenCL or Vulkan runtime")) return "no OpenCL or Vulkan runtime";
  if (contains(t, "OpenCL runtime unavailable")) return "OpenCL runtime unavailable";
  return "graphics test failed";
}

std::string graphicsMeasureNote(const Error& err) {
  if (contains(err.text(), "reference output did not match")) return "graphics test gave wrong results";
  return graphicsFailureNote(err);
}

std::string graphicsKey(std::string_view name) {
  std::string s = toLower(name);
  for (std::string_view part : {"(r)", "(tm)", "mesa ", "radeonsi ", "software adapter"}) removeAll(s, part);
  // Drivers append their own tag in brackets ("(TGL GT2)", "(RADV NAVI21)", "(LLVM 15.0.7)");
  // a bracketed suffix without such a tag belongs to the product name and stays.
  if (auto open = s.rfind(" ("); open != std::string::npos) {
    std::string_view rest = std::string_view(s).substr(open);
    for (std::string_view tag : {"tgl", "radv", "radeonsi", "llvm", "navi", "gfx", "aco"})
      if (contains(rest, tag)) {
        s.resize(open);
        break;
      }
  }
  std::string key;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) {
      if (!key.empty()) key += ' ';
      key.append(s, start, i - start);
    }
  }
  // Laptop NVIDIA parts are listed without the "Mobile" that some drivers add.
  if (key.size() >= 15 && startsWith(key, "nvidia geforce ") && endsWith(key, " mobile")) key.resize(key.size() - 7);
  return key;
}

bool softwareGraphics(std::string_view name) {
  std::string s = toLower(name);
  for (std::string_view r : {"llvmpipe", "lavapipe", "swiftshader", "basic render", "softpipe", "warp"})
    if (contains(s, r)) return true;
  return false;
}

int graphicsMatch(const std::vector<result::GPUInfo>& gpus, std::string_view name) {
  if (softwareGraphics(name)) return -1;
  std::string key = graphicsKey(name);
  if (key.empty()) return -1;
  int match = -1;
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (gpus[i].Kind == "virtual") continue;
    std::string entry = graphicsKey(gpus[i].Model);
    if (entry.empty() || entry != key) continue;
    if (match != -1) return -1;  // two entries of that name: refuse to guess
    match = static_cast<int>(i);
  }
  return match;
}

int graphicsMatchVendor(const std::vector<result::GPUInfo>& gpus, uint32_t vendor) {
  if (vendor == 0) return -1;
  std::string id = format("%04x", vendor);
  int match = -1;
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (gpus[i].Kind == "virtual" || !equalFold(gpus[i].VendorID, id)) continue;
    if (match != -1) return -1;
    match = static_cast<int>(i);
  }
  return match;
}

bool layeredOpenCL(std::string_view platform) {
  std::string s = toLower(platform);
  return contains(s, "openclon12") || s == "clover";
}

GraphicsAssignment assignGraphics(const std::vector<result::GPUInfo>& gpus,
                                  const std::vector<openCLDevice>& devices, std::string_view selection) {
  GraphicsAssignment out;
  out.assignment.assign(devices.size(), -1);
  std::vector<int> claims(gpus.size(), 0);
  bool anyClaim = false;

  for (std::size_t d = 0; d < devices.size(); ++d) {
    if (softwareGraphics(devices[d].name)) continue;
    int a = graphicsMatch(gpus, devices[d].name);
    if (a == -1) a = graphicsMatchVendor(gpus, devices[d].vendor);
    if (a != -1 && gpuWanted(selection, gpus[static_cast<std::size_t>(a)])) {
      out.assignment[d] = a;
      ++claims[static_cast<std::size_t>(a)];
      anyClaim = true;
    }
  }

  // One device and one wanted entry belong together even when the runtime's name and
  // vendor id say nothing useful; but only a device that resembles no entry at all: one
  // named like, or sharing the vendor id of, another entry (unwanted or virtual ones
  // included) is that entry's chip, and pairing it would publish its figures under
  // the wrong name.
  if (!anyClaim) {
    int wanted = -1, wantedCount = 0;
    for (std::size_t i = 0; i < gpus.size(); ++i)
      if (gpuWanted(selection, gpus[i])) {
        wanted = static_cast<int>(i);
        ++wantedCount;
      }
    int device = -1, deviceCount = 0;
    for (std::size_t d = 0; d < devices.size(); ++d)
      if (!softwareGraphics(devices[d].name) && !resemblesEntry(gpus, devices[d])) {
        device = static_cast<int>(d);
        ++deviceCount;
      }
    if (wantedCount == 1 && deviceCount == 1) {
      out.assignment[static_cast<std::size_t>(device)] = wanted;
      claims[static_cast<std::size_t>(wanted)] = 1;
    }
  }

  // A translation platform (Clover, OpenCLOn12) shows a chip that a native platform
  // already offers: the native device measures it.
  std::vector<int> native(gpus.size(), 0);
  for (std::size_t d = 0; d < devices.size(); ++d)
    if (out.assignment[d] != -1 && !devices[d].layered) ++native[static_cast<std::size_t>(out.assignment[d])];
  for (std::size_t d = 0; d < devices.size(); ++d) {
    int a = out.assignment[d];
    if (a != -1 && devices[d].layered && native[static_cast<std::size_t>(a)] > 0) {
      out.assignment[d] = -1;
      --claims[static_cast<std::size_t>(a)];
    }
  }

  for (std::size_t d = 0; d < devices.size(); ++d) {
    int a = out.assignment[d];
    if (a != -1 && claims[static_cast<std::size_t>(a)] != 1) {
      out.assignment[d] = -1;
      out.ambiguous.insert(a);
    }
  }
  return out;
}

GraphicsOutcome benchmarkGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                  const std::string& selection, const GraphicsOptions& opts) {
  return benchmarkGraphics(ctx, gpus, selection, opts, defaultGraphicsBackends());
}

GraphicsOutcome benchmarkGraphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                  const std::string& selection, const GraphicsOptions& opts,
                                  const GraphicsBackends& backends) {
  GraphicsOutcome out;
  if (gpus.empty()) return out;
  // Only the exact lower-case values choose a back end; anything else means both.
  const std::string api = backends.api.value_or("");

  std::optional<Error> openCLError;
  if (api != "vulkan") {
    auto cl = backends.openCL(ctx, gpus, selection, opts);
    append(out.results, std::move(cl.results));
    openCLError = std::move(cl.error);
    if (auto e = ctx.err()) {
      out.error = *e;
      return out;
    }
    if (api == "opencl") {
      out.error = std::move(openCLError);
      return out;
    }
  }

  if (graphicsLeft(gpus, selection)) {
    auto vk = backends.vulkan(ctx, gpus, selection, opts);
    append(out.results, std::move(vk.results));
    if (!vk.error || !vk.error->is(ErrorKind::VulkanUnavailable)) {
      out.error = std::move(vk.error);
      return out;
    }
    if (!openCLError && api != "vulkan") return out;
    out.error = Error("no OpenCL or Vulkan runtime");
    return out;
  }
  // Everything wanted was measured: an OpenCL loading error no longer matters.
  return out;
}

std::vector<result::Result> Graphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                     const std::string& selection, const GraphicsOptions& opts) {
  return Graphics(ctx, gpus, selection, opts, defaultGraphicsBackends());
}

std::vector<result::Result> Graphics(const Context& ctx, std::vector<result::GPUInfo>& gpus,
                                     const std::string& selection, const GraphicsOptions& opts,
                                     const GraphicsBackends& backends) {
  if (!GraphicsWanted(gpus, selection)) return {};
  auto out = benchmarkGraphics(ctx, gpus, selection, opts, backends);
  if (out.error) {
    opts.warn("graphics: " + out.error->text());
    NoteUntested(gpus, selection, graphicsFailureNote(*out.error));
  }
  for (const auto& g : gpus)
    if (!g.Note.empty()) opts.warn(g.Model + ": " + g.Note);
  if (out.error || !out.results.empty()) return std::move(out.results);
  if (!graphicsNoted(gpus)) opts.warn("no usable graphics found, skipping the graphics test");
  return std::move(out.results);
}

}  // namespace pelmora::bench
