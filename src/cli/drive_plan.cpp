#include "cli/drive_plan.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/text.hpp"
#include "bench/disk.hpp"
#include "cli/selection.hpp"
#include "result/catalogue.hpp"

namespace pelmora::cli {

namespace {
bool isUSB(const result::DiskInfo& d) { return d.Kind == "usb"; }
}  // namespace

std::string notReadReason(const hw::Storage& storage, int index) {
  const auto& d = storage.Disks[static_cast<std::size_t>(index)];
  if (d.Virtual) return "a virtual disk";
  if (storage.RawDiskPath(index).empty()) return "no device node to read";
  return "";
}

std::string absoluteFolder(const std::string& path, const std::string& cwd) {
  if (path.empty() || path[0] == '/' || cwd.empty()) return path;
  std::string_view rest = path;
  while (rest.starts_with("./")) {
    rest.remove_prefix(2);
    while (rest.starts_with("/")) rest.remove_prefix(1);
  }
  std::string base = cwd;
  if (!endsWith(base, "/")) base += '/';
  if (rest.empty() || rest == ".") return base.size() > 1 ? base.substr(0, base.size() - 1) : base;
  return base + std::string(rest);
}

std::string currentFolder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? "" : p.string();
}

namespace {

const result::DiskInfo& diskAt(const result::Machine& machine, int i) {
  return machine.Disks[static_cast<std::size_t>(i)];
}

// The drives the test folder sits on: the disks of a stack, or the one system disk.
void planFolderDrives(DrivePlan& p, const hw::Storage& storage, const result::Machine& machine, const PlanOptions& o,
                      std::ostream& report) {
  auto disk = [&](int i) -> const result::DiskInfo& { return diskAt(machine, i); };
  auto stack = o.noDisk ? std::nullopt : storage.StackFor(o.folder);
  if (stack) {
    // A folder over several disks has no one disk to stand for it: its file results are
    // named after what it sits on (the machine's disk summary says so), and each of its
    // disks is read directly.
    p.stack = stack->raid;
    p.stackMembers = stack->members;
    for (int i : stack->members)
      if (!disk(i).Virtual) p.selected.insert(i);
    // When none of them can be read, the report says why before any test.
    const bool readable = std::any_of(stack->members.begin(), stack->members.end(),
                                      [&](int i) { return notReadReason(storage, i).empty(); });
    if (!readable) {
      if (stack->members.empty())
        report << format("  The test folder is on %s that are not in the disk list: none is read directly.\n",
                         printable(stack->raid).c_str());
      for (int i : stack->members)
        report << format("  [%d] %s: not read directly: %s\n", i,
                         printable(disk(i).Model.empty() ? "not identified" : disk(i).Model).c_str(),
                         notReadReason(storage, i).c_str());
    }
  } else if (auto sys = storage.Find(o.folder); !o.noDisk && sys && !disk(*sys).Virtual) {
    p.selected.insert(*sys);
    // A system disk on USB is still read directly, but its file tests carry no index.
    if (!isUSB(disk(*sys))) p.systemIndex = *sys;
  }
}

// The USB drive that holds -usb's folder, described into the machine record.
Status planUSBDrive(DrivePlan& p, const hw::Storage& storage, result::Machine& machine, const PlanOptions& o) {
  auto disk = [&](int i) -> const result::DiskInfo& { return diskAt(machine, i); };
  if (o.usb.empty()) return {};
  auto usb = hw::DescribeUSB(storage.host(), o.usb);
  if (!usb) return fail("Cannot test the USB drive: " + usb.error().text());
  machine.USB = *usb;
  if (!o.readOnly) {
    // A drive without room for its test file is never filled.
    auto shortfall = hw::roomShortfall(storage.host().sys, o.usb, static_cast<std::uint64_t>(result::kUSBSize));
    if (shortfall && !shortfall->empty()) return fail("Cannot test the USB drive: " + *shortfall);
  }
  if (auto at = storage.Find(o.usb); at && !disk(*at).Virtual && isUSB(disk(*at))) {
    if (p.selected.contains(*at)) return fail("The same drive was selected twice");
    p.selected.insert(*at);
    p.usbIndex = *at;
  }
  return {};
}

// The write test of each chosen secondary drive, in its given folder or the one it has
// mounted; a drive without a usable folder is reported and keeps only its direct reads.
void planSecondaryTargets(DrivePlan& p, const hw::Storage& storage, const result::Machine& machine,
                          const PlanOptions& o, const DiskSelection& secondary, std::ostream& report) {
  for (int i : secondary.indexes) {
    auto chosen = secondary.folders.find(i);
    hw::FolderChoice f =
        chosen != secondary.folders.end() ? storage.FolderDrive(i, chosen->second) : storage.MountedFor(i);
    if (!f.reason.empty()) {
      report << format("  [%d] Write test skipped: %s. Choose a writable folder on it with -disks %d=FOLDER%s.\n", i,
                       printable(f.reason).c_str(), i, o.admin ? "" : ", or run as administrator");
      continue;
    }
    bench::DriveTarget t;
    t.Dir = f.folder;
    t.USB = isUSB(diskAt(machine, i));
    t.Device = i;
    t.SkipReads = bench::readSkipReason(f.disk.Filesystem, bench::DriveRole::secondary);
    p.targets.push_back(std::move(t));
  }
}

}  // namespace

Result<DrivePlan> planDrives(const hw::Storage& storage, result::Machine& machine, const PlanOptions& o,
                             std::ostream& report, const std::function<std::string()>& readLine) {
  DrivePlan p;
  planFolderDrives(p, storage, machine, o, report);
  if (auto usb = planUSBDrive(p, storage, machine, o); !usb) return fail(usb.error());

  if (!o.noDisk && !o.readOnly) {
    auto shortfall = hw::roomShortfall(storage.host().sys, o.folder, static_cast<std::uint64_t>(result::kInternalSize));
    if (shortfall && !shortfall->empty()) {
      p.systemSkip = *shortfall;
      report << (p.systemIndex ? format("  [%d] ", *p.systemIndex) : std::string("  "))
             << "Write test skipped: " << printable(p.systemSkip)
             << ". Choose a folder with more room with -disk-dir FOLDER.\n";
    }
  }

  // Without a system disk of its own, the run still reads the boot disk directly.
  if (!o.noDisk && p.selected.empty()) {
    for (const auto& d : machine.Disks)
      if (d.Boot && !d.Virtual) {
        p.selected.insert(d.ID);
        break;
      }
  }

  DiskSelection secondary;
  if ((o.noArguments || !o.disks.empty()) && o.disks != "none") {
    auto sel = selectDisks(storage, p.selected, o.noArguments, o.disks, report, readLine);
    if (!sel) return fail(sel.error());
    secondary = std::move(*sel);
    for (auto& [i, folder] : secondary.folders) folder = absoluteFolder(folder, o.cwd);
    p.selected.insert(secondary.indexes.begin(), secondary.indexes.end());
  }

  if (o.readOnly) return p;
  planSecondaryTargets(p, storage, machine, o, secondary, report);
  return p;
}

}  // namespace pelmora::cli
