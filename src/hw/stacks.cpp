#include "hw/stacks.hpp"

#include <set>

#include "base/text.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::hw {

namespace {

// Layers deeper than this (a partition on LUKS on LVM on md on partitions is four) are
// not followed: a loop in a damaged tree must end.
constexpr int kMaxDepth = 6;

std::optional<std::string> deviceDir(const HostFs& fs, DevNum d) {
  return fs.resolve(format("/sys/dev/block/%u:%u", d.major, d.minor));
}

// The whole device of a partition's directory; any other directory as it is.
std::string wholeOf(const HostFs& fs, const std::string& dir) {
  return fs.exists(dir + "/partition") ? dir.substr(0, dir.rfind('/')) : dir;
}

// The directories of the devices a layer is built on, from its slaves/ links.
std::vector<std::string> below(const HostFs& fs, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& s : fs.list(dir + "/slaves"))
    if (auto next = scanDev(readTrim(fs, dir + "/slaves/" + s + "/dev")))
      if (auto d = deviceDir(fs, *next)) out.push_back(*d);
  return out;
}

// Adds the whole disks at the bottom of the device at dir to out.
void disksUnder(const HostFs& fs, const std::string& dir, int depth, std::set<std::string>& out) {
  if (depth > kMaxDepth) return;
  const std::string d = wholeOf(fs, dir);
  if (fs.list(d + "/slaves").empty()) {
    out.insert(d);
    return;
  }
  for (const auto& l : below(fs, d)) disksUnder(fs, l, depth + 1, out);
}

// The first layer from dir downwards that is built on several devices, or "".
std::string spreadLayer(const HostFs& fs, const std::string& dir, int depth) {
  if (depth > kMaxDepth) return "";
  const std::string d = wholeOf(fs, dir);
  auto lower = below(fs, d);
  if (lower.size() > 1) return d;
  if (lower.size() == 1) return spreadLayer(fs, lower[0], depth + 1);
  return "";
}

// "md raid1", "LVM" or "dm": what a layer over several devices is.
std::string layerName(const HostFs& fs, const std::string& layer) {
  const std::string base = layer.substr(layer.rfind('/') + 1);
  if (startsWith(base, "md")) {
    std::string level = readTrim(fs, layer + "/md/level");
    return level.empty() ? "md" : "md " + level;
  }
  if (startsWith(readTrim(fs, layer + "/dm/uuid"), "LVM-")) return "LVM";
  return "dm";
}

Stack made(const std::string& name, const std::set<std::string>& disks) {
  return Stack{format("%s over %zu disks", name.c_str(), disks.size()), {disks.begin(), disks.end()}};
}

// A btrfs lists its devices under /sys/fs/btrfs/UUID/devices, one link per device, and
// the profiles its data uses under allocation/data.
std::optional<Stack> btrfsStack(const DiskHost& h, const std::string& source) {
  auto src = h.sys.stat(source);
  if (!src || !src->isBlock) return std::nullopt;
  auto dir = deviceDir(h.fs, splitDev(src->rdev));
  if (!dir) return std::nullopt;
  const std::string name = dir->substr(dir->rfind('/') + 1);
  for (const auto& uuid : h.fs.list("/sys/fs/btrfs")) {
    const std::string fsDir = "/sys/fs/btrfs/" + uuid;
    auto devices = h.fs.list(fsDir + "/devices");
    if (std::find(devices.begin(), devices.end(), name) == devices.end()) continue;
    std::set<std::string> disks;
    for (const auto& d : devices)
      if (auto member = h.fs.resolve(fsDir + "/devices/" + d)) disksUnder(h.fs, *member, 0, disks);
    if (disks.size() < 2) return std::nullopt;
    std::string profile = "single";
    for (const char* p : {"raid1c4", "raid1c3", "raid10", "raid6", "raid5", "raid1", "raid0", "dup"})
      if (h.fs.exists(fsDir + "/allocation/data/" + p)) {
        profile = p;
        break;
      }
    return made("btrfs " + profile, disks);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Stack> stackFor(const DiskHost& h, const std::string& path) {
  if (path.empty()) return std::nullopt;
  return stackFor(h, path, mountFor(h.fs, path));
}

std::optional<Stack> stackFor(const DiskHost& h, const std::string& path,
                              const std::pair<std::string, std::string>& mount) {
  if (path.empty()) return std::nullopt;
  const auto& [fstype, source] = mount;
  if (fstype == "btrfs" && startsWith(source, "/dev/"))
    if (auto s = btrfsStack(h, source)) return s;
  auto dev = pathDevice(h, path, source);
  if (!dev || dev->major == 0) return std::nullopt;
  auto dir = deviceDir(h.fs, *dev);
  if (!dir) return std::nullopt;
  std::string layer = spreadLayer(h.fs, *dir, 0);
  if (layer.empty()) return std::nullopt;
  std::set<std::string> disks;
  disksUnder(h.fs, *dir, 0, disks);
  // Several partitions of one disk are still one disk.
  if (disks.size() < 2) return std::nullopt;
  return made(layerName(h.fs, layer), disks);
}

}  // namespace pelmora::hw
