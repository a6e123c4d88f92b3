#include "hw/gpu.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "hw/pcie.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::hw {

namespace {

// The pci.ids database is a little over a megabyte today; allow ample growth.
constexpr std::size_t kMaxDatabase = 64u << 20;
// Longest database line accepted; a longer one ends the scan.
constexpr std::size_t kMaxLine = 1u << 20;

constexpr const char* kDatabasePaths[] = {
    "/usr/share/hwdata/pci.ids",
    "/usr/share/misc/pci.ids",
    "/usr/share/pci.ids",
};

std::string loadDatabase(const HostFs& fs) {
  for (const char* p : kDatabasePaths)
    if (auto text = fs.read(p, kMaxDatabase)) return std::move(*text);
  return "";
}

std::string withoutHexPrefix(std::string s) {
  if (startsWith(s, "0x")) s.erase(0, 2);
  return s;
}

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "card" followed by a digit, as the glob card[0-9]* selects.
bool cardName(std::string_view name) {
  return name.size() > 4 && startsWith(name, "card") && name[4] >= '0' && name[4] <= '9';
}

void addOnce(std::vector<std::string>& dirs, std::string dir) {
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

std::string parentDir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

}  // namespace

std::pair<std::string, std::string> pciName(std::string_view db, std::string_view vendorID, std::string_view deviceID) {
  std::string vendor = toLower(vendorID);
  std::string device = toLower(deviceID);
  std::string vendorPrefix = vendor + "  ";
  std::string devicePrefix = "\t" + device + "  ";
  std::string vendorName;
  bool found = false;
  std::size_t pos = 0;
  while (pos < db.size()) {
    auto nl = db.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? db.size() : nl;
    if (end - pos > kMaxLine) break;
    std::string_view line = db.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? db.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '\t') {
      // Subsystem lines start with two tabs and so never match the device prefix.
      if (found && startsWith(line, devicePrefix)) return {vendorName, trim(line.substr(devicePrefix.size()))};
      continue;
    }
    if (found) break;  // the vendor's device list has ended
    if (!vendor.empty() && startsWith(line, vendorPrefix)) {
      vendorName = trim(line.substr(vendorPrefix.size()));
      found = true;
    }
  }
  return {vendorName, ""};
}

std::string gpuNameFromPCI(std::string_view vendorName, std::string_view deviceName) {
  static constexpr std::pair<std::string_view, std::string_view> kShort[] = {
      {"intel corporation", "Intel"},   {"advanced micro devices, inc. [amd/ati]", "AMD"},
      {"nvidia corporation", "NVIDIA"}, {"qualcomm technologies, inc", "Qualcomm"},
      {"apple inc.", "Apple"},
  };
  std::string lowerVendor = toLower(vendorName);
  std::string shortName;
  for (const auto& [full, abbr] : kShort)
    if (lowerVendor == full) shortName = abbr;

  std::string name(deviceName);
  // The database keeps the marketing name in brackets after the chip's code name:
  // "GA104 [GeForce RTX 3070]".
  auto open = name.rfind('[');
  auto close = name.rfind(']');
  if (open != std::string::npos && close != std::string::npos && open < close)
    name = name.substr(open + 1, close - open - 1);
  if (name.empty()) return "";

  std::string prefix = shortName.empty() ? std::string(vendorName) : shortName;
  if (!prefix.empty() && !startsWith(toLower(name), toLower(prefix))) return prefix + " " + name;
  return name;
}

bool gpuIsVirtual(std::string_view vendorID, std::string_view text) {
  static constexpr std::string_view kVirtualVendors[] = {"1414", "15ad", "1af4", "1234", "80ee"};
  std::string v = toLower(vendorID);
  for (auto id : kVirtualVendors)
    if (v == id) return true;
  static const RE2 pattern("(?i)llvmpipe|lavapipe|swiftshader|basic render|virtio|vmware svga|qxl|cirrus");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

std::string gpuKindLinux(std::string_view dir, const result::GPUInfo& g) {
  if (gpuIsVirtual(g.VendorID, g.Model + " " + g.Driver)) return "virtual";
  // Intel's graphics are part of the processor, except the Arc cards (whose kind is
  // left open: Arc is also the name of some integrated parts).
  if (g.VendorID == "8086" && toLower(g.Model).find("arc") == std::string::npos) return "integrated";
  // System-on-chip graphics blocks live under /sys/devices/platform.
  if (dir.find("platform") != std::string_view::npos) return "integrated";
  if (g.VendorID == "10de") return "discrete";
  if (g.VendorID == "1002") return g.MemoryBytes >= (uint64_t{2} << 30) ? "discrete" : "integrated";
  return "";
}

std::optional<result::GPULink> linuxGPULink(const HostFs& fs, std::string_view dir) {
  // A port that the kernel marks removable (Thunderbolt and other hot-plug bridges)
  // puts everything below it outside the machine, whatever the PCIe link reads.
  for (std::string p(dir); startsWith(p, "/sys/devices/"); p = parentDir(p)) {
    if (readTrim(fs, p + "/removable") == "removable") {
      result::GPULink l;
      l.Tunnel = "external";
      return l;
    }
  }
  auto link = pcieLink(fs, dir);
  if (!link || link->Gen < 1 || link->Lanes < 1) return std::nullopt;
  result::GPULink l;
  l.Gen = link->Gen;
  l.Lanes = link->Lanes;
  return l;
}

std::vector<result::GPUInfo> listGPUs(const HostFs& fs) {
  std::vector<std::string> dirs;
  for (const auto& name : fs.list("/sys/class/drm")) {
    // Connector entries (card0-HDMI-A-1) belong to a card already listed.
    if (!cardName(name) || name.find('-') != std::string::npos) continue;
    if (auto dev = fs.resolve("/sys/class/drm/" + name + "/device")) addOnce(dirs, *dev);
  }
  for (const auto& name : fs.list("/sys/bus/pci/devices")) {
    std::string path = "/sys/bus/pci/devices/" + name;
    // Class 0x03xxxx: VGA, XGA and 3D controllers (compute cards without a display).
    if (!startsWith(readTrim(fs, path + "/class"), "0x03")) continue;
    if (auto dev = fs.resolve(path)) addOnce(dirs, *dev);
  }
  if (dirs.empty()) return {};

  std::string db = loadDatabase(fs);
  std::vector<result::GPUInfo> out;
  for (const auto& dir : dirs) {
    result::GPUInfo g;
    g.VendorID = withoutHexPrefix(readTrim(fs, dir + "/vendor"));
    g.DeviceID = withoutHexPrefix(readTrim(fs, dir + "/device"));
    if (auto target = fs.readLink(dir + "/driver")) g.Driver = lastElement(*target);
    // A virtio device's PCI function is bound to the transport (virtio-pci); the
    // graphics driver (virtio_gpu) is bound to the virtio device below it.
    if (g.Driver == "virtio-pci") {
      for (const auto& child : fs.list(dir)) {
        if (!startsWith(child, "virtio")) continue;
        if (auto target = fs.readLink(dir + "/" + child + "/driver")) {
          g.Driver = lastElement(*target);
          break;
        }
      }
    }
    g.MemoryBytes = parseUint(readTrim(fs, dir + "/mem_info_vram_total")).value_or(0);
    if (!g.VendorID.empty()) {
      auto [vendorName, deviceName] = pciName(db, g.VendorID, g.DeviceID);
      g.Model = gpuNameFromPCI(vendorName, deviceName);
    }
    // Device-tree graphics blocks have no PCI ids; their node name is the best name.
    if (g.Model.empty() && dir.find("platform") != std::string::npos) g.Model = readTrim(fs, dir + "/of_node/name");
    g.Kind = gpuKindLinux(dir, g);
    g.Link = linuxGPULink(fs, dir);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<result::GPUInfo> inventoryGPUs(const HostFs& fs) {
  auto gpus = listGPUs(fs);
  if (gpus.size() > result::kMaxGPUs) gpus.resize(result::kMaxGPUs);
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    gpus[i].ID = static_cast<int>(i);
    gpus[i].Model = clean(gpus[i].Model);
    gpus[i].Driver = clean(gpus[i].Driver);
  }
  return gpus;
}

}  // namespace pelmora::hw
