// Pairing of runtime devices with inventory entries: OpenCL devices by name and vendor,
// Vulkan devices by PCI ids, and the name keys both compare.
#include "base/text.hpp"
#include "bench/gpu/graphics.hpp"
#include "bench/gpu/vulkan.hpp"
#include "result/names.hpp"

namespace pelmora::bench {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void removeAll(std::string& s, std::string_view part) {
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at)) s.erase(at, part.size());
}

// Whether any inventory entry, of any kind, has the device's name key or vendor id.
bool resemblesEntry(const std::vector<result::GPUInfo>& gpus, const OpenCLDevice& device) {
  const std::string key = graphicsKey(device.name);
  const std::string vendor = device.vendor == 0 ? "" : format("%04x", device.vendor);
  for (const auto& g : gpus) {
    if (!key.empty() && graphicsKey(g.Model) == key) return true;
    if (!vendor.empty() && equalFold(g.VendorID, vendor)) return true;
  }
  return false;
}

}  // namespace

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
  std::string key = result::joinFields(s);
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

GraphicsAssignment assignGraphics(const std::vector<result::GPUInfo>& gpus, const std::vector<OpenCLDevice>& devices,
                                  std::string_view selection) {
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

uint32_t pciID(std::string_view text) {
  std::string s = toLower(text);
  std::string_view v = s;
  if (startsWith(v, "0x")) v.remove_prefix(2);
  auto n = parseUint(v, 16);
  return n && *n <= UINT32_MAX ? static_cast<uint32_t>(*n) : 0;
}

GraphicsAssignment assignVulkan(const std::vector<result::GPUInfo>& gpus, const std::vector<VulkanDevice>& devices,
                                std::string_view selection) {
  GraphicsAssignment out;
  out.assignment.assign(devices.size(), -1);
  std::vector<bool> claimed(gpus.size(), false);

  for (std::size_t d = 0; d < devices.size(); ++d) {
    const VulkanDevice& dev = devices[d];
    if (dev.kind == VK_PHYSICAL_DEVICE_TYPE_CPU || softwareGraphics(dev.name)) continue;

    std::vector<int> candidates;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      const auto& g = gpus[i];
      if (g.Kind == "virtual") continue;
      // An entry without ids (0) is paired by name below, never by a device that
      // happens to report 0 too.
      uint32_t vendor = pciID(g.VendorID);
      if (vendor != 0 && vendor == dev.vendor && pciID(g.DeviceID) == dev.device)
        candidates.push_back(static_cast<int>(i));
    }
    if (candidates.empty()) {
      int m = graphicsMatch(gpus, dev.name);
      if (m != -1 && gpus[static_cast<std::size_t>(m)].VendorID.empty()) candidates.push_back(m);
    }

    if (candidates.size() > 1) {
      for (int c : candidates) {
        const auto& g = gpus[static_cast<std::size_t>(c)];
        if (gpuWanted(selection, g) && !g.Tested) out.ambiguous.insert(c);
      }
      continue;
    }
    if (candidates.size() == 1) {
      const int c = candidates.front();
      const auto& g = gpus[static_cast<std::size_t>(c)];
      if (claimed[static_cast<std::size_t>(c)] || g.Tested || !gpuWanted(selection, g)) continue;
      claimed[static_cast<std::size_t>(c)] = true;
      out.assignment[d] = c;
    }
  }
  for (int& a : out.assignment)
    if (a != -1 && out.ambiguous.contains(a)) a = -1;
  return out;
}

}  // namespace pelmora::bench
