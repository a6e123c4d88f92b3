#include "hw/mounts.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>

#include "base/context.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "hw/stacks.hpp"
#include "hw/storage.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::hw {

DevNum splitDev(uint64_t dev) { return {::major(dev), ::minor(dev)}; }

namespace {
class HostDiskSystem : public DiskSystem {
 public:
  Result<Status> stat(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
    return Status{st.st_dev, st.st_rdev, S_ISBLK(st.st_mode)};
  }
  Result<Space> statfs(const std::string& path) const override {
    struct statfs s;
    if (::statfs(path.c_str(), &s) != 0) return fail("statfs " + path + ": " + errnoText(errno));
    return Space{s.f_blocks, s.f_bavail, static_cast<uint64_t>(s.f_bsize)};
  }
  Result<std::string> command(const std::vector<std::string>& argv) const override {
    // A fresh limit of its own: these helpers answer quickly or not at all.
    auto ctx = Context::background().withTimeout(std::chrono::seconds(3));
    auto r = runProcess(ctx, ProcessSpec{argv, "", nullptr});
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(r->describe());
    return std::move(r->out);
  }
};

// The device number to look at for a path: its own, or for an anonymous device
// (btrfs subvolumes and the like) the number of a /dev source node.
}  // namespace

std::optional<DevNum> pathDevice(const DiskHost& h, const std::string& path, const std::string& source) {
  auto st = h.sys.stat(path);
  if (!st) return std::nullopt;
  DevNum d = splitDev(st->dev);
  if (d.major == 0 && startsWith(source, "/dev/")) {
    if (auto src = h.sys.stat(source)) d = splitDev(src->rdev);
  }
  return d;
}
const DiskSystem& hostDiskSystem() {
  static const HostDiskSystem sys;
  return sys;
}

std::string unescapeMount(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7')
          ok = false;
        else
          v = v * 8 + (c - '0');
      }
      if (ok && v <= 255) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<Mount> mounts(const HostFs& fs) {
  std::vector<Mount> out;
  auto text = fs.read("/proc/self/mountinfo", 16 << 20);
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto nl = text->find('\n', pos);
    std::string_view line(text->data() + pos, (nl == std::string::npos ? text->size() : nl) - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (line.size() > 64 * 1024) break;  // a line this long ends the reading
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    std::vector<std::string> before, after;
    for (auto& f : split(line.substr(0, sep), ' '))
      if (!f.empty()) before.push_back(f);
    for (auto& f : split(line.substr(sep + 3), ' '))
      if (!f.empty()) after.push_back(f);
    if (before.size() < 5 || after.size() < 2) continue;
    out.push_back({unescapeMount(before[4]), after[0], after[1]});
  }
  return out;
}

std::pair<std::string, std::string> mountFor(const HostFs& fs, const std::string& path) {
  return mountFor(fs, path, mounts(fs));
}

std::pair<std::string, std::string> mountFor(const HostFs& fs, const std::string& path,
                                             const std::vector<Mount>& table) {
  std::string resolved = fs.resolve(path).value_or("");
  if (resolved.empty()) return {};
  const Mount* best = nullptr;
  for (const auto& m : table) {
    std::string point = m.point;
    bool match = resolved == point;
    if (!match) {
      if (endsWith(point, "/")) point.pop_back();
      match = startsWith(resolved, point + "/");
    }
    // A later mount at the same point covers the earlier one: the last is in effect.
    if (match && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  if (!best) return {};
  return {best->fstype, best->source};
}

std::optional<DevNum> scanDev(std::string_view text) {
  // Plain digits only: sscanf's %u would take a sign and wrap a number that does not fit.
  DevNum d;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, d.major);
  if (r.ec != std::errc{} || r.ptr == text.data() || r.ptr == end || *r.ptr != ':') return std::nullopt;
  const char* minor = r.ptr + 1;
  r = std::from_chars(minor, end, d.minor);
  if (r.ec != std::errc{} || r.ptr == minor) return std::nullopt;
  return d;
}

std::string blockDir(const HostFs& fs, DevNum dev, int depth) {
  if (depth > 4) return "";
  auto dir = fs.resolve(format("/sys/dev/block/%u:%u", dev.major, dev.minor));
  if (!dir) return "";
  std::string d = *dir;
  if (fs.exists(d + "/partition")) d = d.substr(0, d.rfind('/'));
  auto slaves = fs.list(d + "/slaves");
  if (slaves.size() > 1) return "";
  if (slaves.size() == 1) {
    if (auto next = scanDev(readTrim(fs, d + "/slaves/" + slaves[0] + "/dev"))) return blockDir(fs, *next, depth + 1);
  }
  return d;
}

bool dmCrypt(const HostFs& fs, DevNum dev, int depth) {
  if (depth > 4) return false;
  auto dir = fs.resolve(format("/sys/dev/block/%u:%u", dev.major, dev.minor));
  if (!dir) return false;
  if (startsWith(readTrim(fs, *dir + "/dm/uuid"), "CRYPT-")) return true;
  for (const auto& s : fs.list(*dir + "/slaves")) {
    auto next = scanDev(readTrim(fs, *dir + "/slaves/" + s + "/dev"));
    if (next && dmCrypt(fs, *next, depth + 1)) return true;
  }
  return false;
}

std::optional<bool> zfsEncrypted(const DiskSystem& sys, const std::string& dataset) {
  if (dataset.empty()) return std::nullopt;
  auto out = sys.command({"zfs", "get", "-H", "-o", "value", "encryption", dataset});
  if (!out) return std::nullopt;
  std::string v = trim(*out);
  if (v.empty() || v == "-") return std::nullopt;
  return v != "off";
}

std::string singleZpoolDevice(std::string_view output) {
  std::string found;
  int count = 0;
  for (const auto& line : split(output, '\n')) {
    std::string_view l = trimView(line);
    auto end = l.find_first_of(" \t\r\v\f");
    std::string_view first = l.substr(0, end);
    if (startsWith(first, "/dev/")) {
      ++count;
      found = first;
    }
  }
  return count == 1 ? found : "";
}

DevNum zfsDevice(const DiskSystem& sys, const std::string& dataset) {
  std::string pool = dataset.substr(0, dataset.find('/'));
  if (pool.empty()) return {};
  auto out = sys.command({"zpool", "list", "-vHP", pool});
  if (!out) return {};
  std::string dev = singleZpoolDevice(*out);
  if (dev.empty()) return {};
  auto st = sys.stat(dev);
  if (!st) return {};
  return splitDev(st->rdev);
}

std::optional<int> freePct(const DiskSystem::Space& s) {
  uint64_t total = s.blocks * s.blockSize, avail = s.available * s.blockSize;
  if (total == 0 || total < avail) return std::nullopt;
  return static_cast<int>(avail * 100 / total);
}

result::Disk detectDisk(const DiskHost& h, const std::string& path) {
  result::Disk d;
  auto [fstype, source] = mountFor(h.fs, path);
  d.Filesystem = fstype;
  if (auto space = h.sys.statfs(path)) d.FreePct = freePct(*space);
  auto dev = pathDevice(h, path, source);
  if (!dev) return d;
  if (fstype == "zfs") {
    d.Encrypted = zfsEncrypted(h.sys, source);
    if (dev->major == 0) *dev = zfsDevice(h.sys, source);
  }
  if (dev->major == 0) return d;
  if (!d.Encrypted || !*d.Encrypted) {
    if (dmCrypt(h.fs, *dev))
      d.Encrypted = true;
    else if (!d.Encrypted)
      d.Encrypted = false;
  }
  // A file system over several disks is summarised as what it sits on ("md raid1 over
  // 2 disks"), of the kind its disks share; a btrfs would otherwise be taken for the
  // disk of its mount source.
  if (auto stack = stackFor(h, path, {fstype, source})) {
    d.Model = stack->raid;
    std::set<std::string> kinds;
    for (const std::string& key : stack->keys) kinds.insert(linuxDisk(h.fs, key).Kind);
    d.Kind = kinds.size() == 1 ? *kinds.begin() : "";
    return d;
  }
  std::string dir = blockDir(h.fs, *dev);
  if (dir.empty()) return d;
  // The inventory's rule names the drive and its kind, so that the summary of the test
  // folder and the disk list never disagree (a virtual disk has no kind in either).
  result::DiskInfo info = linuxDisk(h.fs, dir);
  d.Model = info.Model;
  d.Kind = info.Kind;
  return d;
}

namespace {

// diskPathFor for a path whose mount the caller has already found.
std::string diskPathOn(const DiskHost& h, const std::string& path, const std::string& fstype,
                       const std::string& source) {
  auto dev = pathDevice(h, path, source);
  if (!dev) return "";
  if (dev->major == 0 && fstype == "zfs") *dev = zfsDevice(h.sys, source);
  if (dev->major == 0) return "";
  return blockDir(h.fs, *dev);
}

}  // namespace

std::string diskPathFor(const DiskHost& h, const std::string& path) {
  if (path.empty()) return "";
  auto [fstype, source] = mountFor(h.fs, path);
  return diskPathOn(h, path, fstype, source);
}

std::string memoryFilesystem(const DiskHost& h, const std::string& path, int depth) {
  // Loops over images inside loop-mounted file systems end somewhere; a cycle cannot
  // be made, but a deep stack is no drive anyone tests.
  if (depth > 4) return "";
  auto [fstype, source] = mountFor(h.fs, path);
  if (fstype == "tmpfs" || fstype == "ramfs") return fstype;
  const std::string dir = path.empty() ? std::string() : diskPathOn(h, path, fstype, source);
  const std::string name = dir.substr(dir.rfind('/') + 1);
  if (startsWith(name, "zram")) return "zram";
  if (!startsWith(name, "loop")) return "";
  std::string backing = readTrim(h.fs, dir + "/loop/backing_file");
  // The kernel marks an image whose name was removed or replaced since.
  if (constexpr std::string_view kDeleted = " (deleted)"; endsWith(backing, kDeleted))
    backing.resize(backing.size() - kDeleted.size());
  if (!startsWith(backing, "/")) return "";
  // A removed image is still held by the device; its folder tells where it lies.
  if (!h.sys.stat(backing)) backing = backing.substr(0, std::max<std::size_t>(backing.rfind('/'), 1));
  return memoryFilesystem(h, backing, depth + 1);
}

std::vector<std::string> mountedDiskDirs(const HostFs& fs) {
  std::vector<std::string> out;
  for (const auto& m : mounts(fs)) {
    if (m.point == "/" || startsWith(m.point, "/boot")) continue;
    if (startsWith(m.source, "/dev/") || m.fstype == "zfs") out.push_back(m.point);
  }
  return out;
}

result::Disk cleanDisk(result::Disk d) {
  d.Model = clean(d.Model);
  d.Filesystem = clean(d.Filesystem);
  return d;
}

Result<result::Disk> DescribeUSB(const DiskHost& h, const std::string& folder) {
  // A missing folder would only fail later, after the step total counted its tests.
  if (auto st = h.sys.stat(folder); !st) return fail(st.error());
  // A virtual disk has no kind, which otherwise means "cannot tell": it is the system
  // disk of a virtual machine far more often than a USB drive passed through.
  if (std::string key = diskPathFor(h, folder); !key.empty() && linuxDisk(h.fs, key).Virtual)
    return fail(format("%s is on a virtual disk, not a USB drive", folder.c_str()));
  result::Disk d = cleanDisk(detectDisk(h, folder));
  if (d.Kind.empty() || d.Kind == "usb") {
    d.Kind = "usb";
    return d;
  }
  std::string kind = d.Kind;
  for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fail(format("%s is on a %s disk, not a USB drive", folder.c_str(), kind.c_str()));
}

}  // namespace pelmora::hw
