#include "hw/storage.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "hw/machine.hpp"
#include "hw/pcie.hpp"
#include "hw/kernel_text.hpp"
#include "result/catalogue.hpp"
#include "result/disks.hpp"

namespace pelmora::hw {

namespace {

const RE2& cardReaderPattern() {
  static const RE2 re("(?i)card ?reader|sd/mmc|sdxc|multi-?card|ms/sd");
  return re;
}
const RE2& virtualDiskPattern() {
  static const RE2 re("(?i)qemu|vmware|virtual ?disk|vbox|msft virtual|xen");
  return re;
}

std::string lastElement(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Whether a vendor field filled to its full 8 characters holds the start of a model
// that a USB bridge cut in two ("WDC WD40" + "EFRX-68N32N0", "ST4000NM" + "0025"), so
// that the model field goes on with the same word. A maker's name that happens to fill
// the field (Kingston, Verbatim, JetFlash, StoreJet) has only letters and no model
// part: a digit, a space inside or a closing hyphen in the vendor, or a model that
// starts with a digit, mark the cut.
bool cutModel(const std::string& vendor, const std::string& model) {
  if (!model.empty() && std::isdigit(static_cast<unsigned char>(model[0]))) return true;
  if (vendor.back() == '-') return true;
  return std::any_of(vendor.begin(), vendor.end(), [](unsigned char c) { return std::isdigit(c) || c == ' '; });
}

}  // namespace

bool skipBlock(const std::string& name) {
  for (const char* p : {"loop", "nbd", "zram", "ram", "dm-", "md", "sr", "fd", "zd", "mtdblock"})
    if (startsWith(name, p)) return true;
  // Hidden per-controller paths of multipath NVMe namespaces, such as nvme0c0n1.
  if (startsWith(name, "nvme") && name.find('c', 4) != std::string::npos) return true;
  // The boot and replay-protected areas of an eMMC chip (mmcblk0boot0, mmcblk0rpmb):
  // a few MiB of firmware space, not a drive.
  static const RE2 emmcArea("mmcblk\\d+(?:boot\\d+|rpmb)");
  return RE2::FullMatch(name, emmcArea);
}

std::string linuxKind(const std::string& dir, const std::string& rotational) {
  if (dir.find("/usb") != std::string::npos) return "usb";
  std::string base = lastElement(dir);
  if (startsWith(base, "nvme")) return "nvme";
  if (startsWith(base, "mmcblk")) return "";
  if (rotational == "0") return "ssd";
  if (rotational == "1") return "hdd";
  return "";
}

double sataSpeed(const HostFs& fs, const std::string& dir) {
  auto at = dir.find("/ata");
  if (at == std::string::npos) return 0;
  std::string rest = dir.substr(at + 4);
  std::string port = rest.substr(0, rest.find('/'));
  for (const auto& link : fs.list("/sys/class/ata_link")) {
    if (!startsWith(link, "link" + port)) continue;
    if (!fs.exists("/sys/class/ata_link/" + link + "/sata_spd")) continue;
    double v = leadingNumber(readTrim(fs, "/sys/class/ata_link/" + link + "/sata_spd"));
    if (v > 0) return v;
  }
  return 0;
}

USBDevice usbParent(const HostFs& fs, const std::string& dir) {
  std::string d = dir;
  for (;;) {
    auto slash = d.rfind('/');
    if (slash == std::string::npos) return {};
    d = d.substr(0, slash);
    if (d.empty() || d == "/" || d == ".") return {};
    if (fs.exists(d + "/idVendor")) break;
  }
  USBDevice u;
  u.product = readTrim(fs, d + "/product");
  u.idVendor = readTrim(fs, d + "/idVendor");
  u.idProduct = readTrim(fs, d + "/idProduct");
  // Mbit/s, possibly with a fraction (1.5 for a low-speed device).
  double v = leadingNumber(readTrim(fs, d + "/speed"));
  if (v > 0 && v < 1e9) u.speed = static_cast<int>(v);
  return u;
}

std::pair<std::string, std::string> usbForm(const std::string& product, const std::string& model, bool removable) {
  if (RE2::PartialMatch(product + " " + model, cardReaderPattern())) return {"Card reader", ""};
  if (RE2::PartialMatch(model, result::ssdModelPattern())) return {"External SSD", "ssd"};
  if (RE2::PartialMatch(model, result::hddModelPattern())) return {"External hard drive", "hdd"};
  if (removable) return {"Flash drive", ""};
  return {"USB drive", ""};
}

std::string udevUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::pair<std::string, std::string> udevATA(const HostFs& fs, const std::string& dir) {
  std::string dev = readTrim(fs, dir + "/dev");
  if (dev.empty()) return {};
  auto text = fs.read("/run/udev/data/b" + dev);
  if (!text) return {};
  std::map<std::string, std::string> props;
  for (const auto& line : split(*text, '\n')) {
    if (!startsWith(line, "E:")) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    props.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
  }
  auto ata = props.find("ID_ATA");
  if (ata == props.end() || !startsWith(ata->second, "1")) return {};
  std::string model = clean(udevUnescape(props["ID_MODEL_ENC"]));
  std::string spin;
  if (auto rpm = props.find("ID_ATA_ROTATION_RATE_RPM"); rpm != props.end() && !rpm->second.empty())
    spin = rpm->second == "0" ? "ssd" : "hdd";
  return {model, spin};
}

std::string fullATAModel(const std::string& kernel, const std::string& udev) {
  // The kernel keeps only the first 16 bytes of an ATA model; the udev record, read
  // from the drive's identify data, has all 40. It must continue the kernel's text, so
  // that a stale or foreign record never renames a disk.
  std::string k = clean(kernel);
  if (k.empty() || udev.empty() || !startsWith(udev, k)) return kernel;
  return udev;
}

std::string vpdATAModel(const HostFs& fs, const std::string& dir) {
  // The ATA Information VPD page (0x89) that the kernel's SCSI-ATA translation builds,
  // readable by every user: the drive's IDENTIFY DEVICE data from byte 60, the model in
  // words 27 to 46, the two bytes of each word swapped.
  constexpr std::size_t kModel = 60 + 27 * 2, kLength = 40;
  auto page = fs.read(dir + "/device/vpd_pg89");
  if (!page || page->size() < kModel + kLength || static_cast<uint8_t>((*page)[1]) != 0x89) return "";
  std::string model(kLength, ' ');
  for (std::size_t i = 0; i < kLength; i += 2) {
    model[i] = (*page)[kModel + i + 1];
    model[i + 1] = (*page)[kModel + i];
  }
  return clean(model);
}

std::string ataModel(const HostFs& fs, const std::string& dir, const std::string& kernel) {
  std::string model = fullATAModel(kernel, udevATA(fs, dir).first);
  if (model == kernel) model = fullATAModel(kernel, vpdATAModel(fs, dir));
  return model;
}

std::string nvmeControllerDir(const HostFs& fs, const std::string& key) {
  auto dev = fs.resolve(key + "/device");
  if (!dev) return "";
  static const RE2 controller("nvme\\d+");
  if (RE2::FullMatch(lastElement(*dev), controller)) return *dev;
  // Under native multipath the namespace's device is its subsystem, which links to
  // its controllers (nvme-subsys0/nvme1 -> .../0000:01:00.0/nvme/nvme1); the first
  // one in number order that still has its bus device answers for the drive.
  std::vector<std::pair<long, std::string>> found;
  for (const auto& name : fs.list(*dev)) {
    if (!RE2::FullMatch(name, controller)) continue;
    auto dir = fs.resolve(*dev + "/" + name);
    if (!dir || !fs.exists(*dir + "/device")) continue;
    found.emplace_back(std::strtol(name.c_str() + 4, nullptr, 10), *dir);
  }
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  return found.front().second;
}

std::string nvmeControllerNodeFor(const HostFs& fs, const std::string& key) {
  std::string dir = nvmeControllerDir(fs, key);
  return dir.empty() ? "" : "/dev/" + lastElement(dir);
}

result::DiskInfo linuxDisk(const HostFs& fs, const std::string& key) {
  result::DiskInfo d;
  std::string base = lastElement(key), dev = key + "/device";
  std::string rotational = readTrim(fs, key + "/queue/rotational");
  bool removable = readTrim(fs, key + "/removable") == "1";
  if (auto sectors = parseUint(readTrim(fs, key + "/size")); sectors && *sectors < (1ULL << 54))
    d.CapacityBytes = *sectors << 9;

  if (startsWith(base, "nvme")) {
    d.Bus = "pcie";
    std::string ctrl = nvmeControllerDir(fs, key);
    if (ctrl.empty()) ctrl = dev;
    d.Model = readTrim(fs, ctrl + "/model");
    d.Firmware = readTrim(fs, ctrl + "/firmware_rev");
    std::string transport = readTrim(fs, ctrl + "/transport");
    if (!transport.empty() && transport != "pcie") d.Bus = transport;
    d.Link = pcieLink(fs, ctrl + "/device");
  } else if (startsWith(base, "mmcblk")) {
    d.Bus = "mmc";
    d.Model = readTrim(fs, dev + "/name");
  } else if (startsWith(base, "vd")) {
    d.Bus = "virtio";
    d.Virtual = true;
    d.Model = "Virtual disk";
  } else {
    std::string rawVendor = fs.read(dev + "/vendor").value_or("");
    std::string vendor = trim(rawVendor);
    std::string model = readTrim(fs, dev + "/model");
    if (!vendor.empty() && !equalFold(vendor, "ATA") && !startsWith(toLower(model), toLower(vendor))) {
      std::string noNewline = rawVendor;
      if (endsWith(noNewline, "\n")) noNewline.pop_back();
      model = vendor + (noNewline.size() == 8 && vendor.size() == 8 && cutModel(vendor, model) ? "" : " ") + model;
    }
    if (equalFold(vendor, "ATA")) model = ataModel(fs, key, model);
    d.Model = model;
    d.Firmware = readTrim(fs, dev + "/rev");
    if (key.find("/usb") != std::string::npos) {
      d.Bus = "usb";
    } else if (key.find("/ata") != std::string::npos) {
      d.Bus = "sata";
      if (double g = sataSpeed(fs, key); g > 0) d.Link = result::Link{.SATAGbps = g};
    } else if (key.find("/virtio") != std::string::npos) {
      d.Bus = "virtio";
      d.Virtual = true;
    } else {
      d.Bus = "scsi";
    }
  }

  if (RE2::PartialMatch(d.Model, virtualDiskPattern())) d.Virtual = true;
  d.Kind = linuxKind(key, rotational);
  if (d.Bus == "usb") {
    d.External = true;
    USBDevice usb = usbParent(fs, key);
    auto [ataModel, spin] = udevATA(fs, key);
    if (!ataModel.empty()) {
      d.Model = ataModel;
      std::tie(d.Form, d.InnerKind) = usbForm(usb.product, ataModel, false);
      if (!spin.empty()) {
        d.InnerKind = spin;
        d.Form = spin == "ssd" ? "External SSD" : "External hard drive";
      }
    } else {
      std::tie(d.Form, d.InnerKind) = usbForm(usb.product, d.Model, removable);
    }
    if (!usb.idVendor.empty()) d.Bridge = usb.idVendor + ":" + usb.idProduct;
    if (usb.speed > 0) d.Link = result::Link{.USBMbps = usb.speed};
  }
  if (d.Virtual) d.Kind.clear();
  return d;
}

std::string rawDiskPath(const DiskHost& host, const std::string& key) {
  std::string candidate = "/dev/" + lastElement(key);
  auto st = host.sys.stat(candidate);
  if (!st || !st->isBlock) return "";
  if (blockDir(host.fs, splitDev(st->rdev)) != key) return "";
  return candidate;
}

void sortDisks(std::vector<InventoryDisk>& disks) {
  auto group = [](const InventoryDisk& d) { return d.info.Boot ? 0 : d.info.External ? 2 : 1; };
  std::stable_sort(disks.begin(), disks.end(),
                   [&](const InventoryDisk& a, const InventoryDisk& b) { return group(a) < group(b); });
}

std::vector<InventoryDisk> listDisks(const DiskHost& host, const DriveCommands& cmds) {
  std::vector<InventoryDisk> out;
  std::string rootKey = diskPathFor(host, "/");
  for (const auto& name : host.fs.list("/sys/block")) {
    if (skipBlock(name)) continue;
    auto key = host.fs.resolve("/sys/block/" + name);
    if (!key) continue;
    InventoryDisk d{linuxDisk(host.fs, *key), *key};
    if (d.info.CapacityBytes == 0) continue;
    d.info.Boot = !rootKey.empty() && *key == rootKey;
    d.info.PowerOnHours = diskPowerOnHours(rawDiskPath(host, *key), d.info, cmds, nvmeControllerNodeFor(host.fs, *key));
    out.push_back(std::move(d));
  }
  sortDisks(out);
  return out;
}

Storage inventoryDisks(const DiskHost& host, std::vector<result::DiskInfo>& disks, const DriveCommands& cmds) {
  Storage s(host, disks);
  disks.clear();
  for (auto& d : listDisks(host, cmds)) {
    if (disks.size() == result::kMaxDisks) break;
    int i = static_cast<int>(disks.size());
    d.info.ID = i;
    d.info.Model = clean(d.info.Model);
    d.info.Firmware = clean(d.info.Firmware);
    d.info.Bridge = clean(d.info.Bridge);
    if (placeholder(toLower(d.info.Firmware))) d.info.Firmware.clear();
    s.index[d.key] = i;
    s.raw.push_back(rawDiskPath(host, d.key));
    s.keys.push_back(d.key);
    disks.push_back(std::move(d.info));
  }
  // The disks under a mounted file system that spans several of them say what they
  // carry; the first such file system in the mount table names a disk. The table is
  // read once for all of them.
  const std::vector<Mount> table = mounts(host.fs);
  for (const Mount& m : table) {
    if (!startsWith(m.source, "/dev/")) continue;
    auto stack = s.members(stackFor(host, m.point, mountFor(host.fs, m.point, table)));
    if (!stack) continue;
    for (int i : stack->members)
      if (disks[static_cast<std::size_t>(i)].Raid.empty()) disks[static_cast<std::size_t>(i)].Raid = stack->raid;
  }
  return s;
}

Result<std::string> roomShortfall(const DiskSystem& sys, const std::string& folder, std::uint64_t need) {
  auto space = sys.statfs(folder);
  if (!space) return fail(wrap(folder, space.error()));
  // A file system of no size (ramfs) has no limit short of memory: nothing to tell.
  if (space->blocks == 0) return std::string();
  uint64_t free = space->available * space->blockSize;
  if (free >= need) return std::string();
  return format("%s has %llu MiB free (needs %llu MiB)", folder.c_str(), static_cast<unsigned long long>(free >> 20),
                static_cast<unsigned long long>(need >> 20));
}

std::optional<int> Storage::Find(const std::string& folder) const {
  std::string key = diskPathFor(host_, folder);
  if (key.empty()) return std::nullopt;
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::optional<Storage::FolderStack> Storage::StackFor(const std::string& folder) const {
  return members(stackFor(host_, folder));
}

std::optional<Storage::FolderStack> Storage::members(std::optional<Stack> stack) const {
  if (!stack) return std::nullopt;
  FolderStack out{stack->raid, {}};
  for (const std::string& key : stack->keys)
    if (auto it = index.find(key); it != index.end()) out.members.push_back(it->second);
  return out;
}

std::string Storage::RawDiskPath(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= raw.size()) return "";
  if (static_cast<std::size_t>(i) < Disks.size() && Disks[static_cast<std::size_t>(i)].Virtual) return "";
  return raw[static_cast<std::size_t>(i)];
}

std::string Storage::Key(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= keys.size()) return "";
  return keys[static_cast<std::size_t>(i)];
}

Status Storage::CheckFolder(int i, const std::string& folder) const {
  auto at = Find(folder);
  if (!at || *at != i) return fail(folder + " is not on this drive");
  bool usb = static_cast<std::size_t>(i) < Disks.size() && Disks[static_cast<std::size_t>(i)].Kind == "usb";
  auto need = static_cast<uint64_t>(usb ? result::kUSBSize : result::kInternalSize);
  auto shortfall = roomShortfall(host_.sys, folder, need);
  if (!shortfall) return fail(shortfall.error());
  if (!shortfall->empty()) return fail(*shortfall);
  // A probe file proves that this user may create the test file here.
  std::string probe = folder;
  if (!endsWith(probe, "/")) probe += "/";
  probe += ".pelmora-probe-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) return fail(folder + " is not writable by this user");
    return fail(folder + " is not writable (" + errnoText(e) + ")");
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

void Storage::MarkTested(const std::vector<result::Result>& results) {
  for (const auto& r : results) {
    if (!r.Device || *r.Device < 0 || static_cast<std::size_t>(*r.Device) >= Disks.size()) continue;
    auto [row, found] = result::Lookup(r.Test);
    if (found && row.isStorage()) Disks[static_cast<std::size_t>(*r.Device)].Tested = true;
  }
}

FolderChoice Storage::FolderDrive(int i, const std::string& folder) const {
  if (auto ok = CheckFolder(i, folder); !ok) return {"", {}, ok.error().text()};
  return {folder, cleanDisk(detectDisk(host_, folder)), ""};
}

FolderChoice Storage::MountedFor(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= Disks.size() || Disks[static_cast<std::size_t>(i)].Virtual)
    return {"", {}, "not a physical drive"};
  std::string last = "no mounted volume";
  for (const auto& dir : mountedDiskDirs(host_.fs)) {
    auto at = Find(dir);
    if (!at || *at != i) continue;
    auto ok = CheckFolder(i, dir);
    if (ok) return {dir, cleanDisk(detectDisk(host_, dir)), ""};
    last = ok.error().text();
  }
  return {"", {}, last};
}

}  // namespace pelmora::hw
