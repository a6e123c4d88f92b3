// The disk inventory: the machine's physical disks from the kernel's block-device tree,
// sorted and numbered, with the raw device node of each.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "hw/mounts.hpp"
#include "hw/power_on.hpp"
#include "hw/stacks.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

struct InventoryDisk {
  result::DiskInfo info;
  std::string key;  // the symlink-resolved sysfs directory of the whole disk
};

// A folder chosen for a disk's write tests, with the summary of its file system.
struct FolderChoice {
  std::string folder;
  result::Disk disk;
  std::string reason;  // why the folder cannot take the tests; empty when it can
};

class Storage {
 public:
  Storage(const DiskHost& host, std::vector<result::DiskInfo>& disks) : host_(host), Disks(disks) {}

  // Position of the disk that holds folder.
  std::optional<int> Find(const std::string& folder) const;
  // Raw device node of the disk at position i; "" when out of range, virtual or unknown.
  std::string RawDiskPath(int i) const;
  // Device key (symlink-resolved sysfs directory) of the disk at position i; "" when out of range.
  std::string Key(int i) const;

  // Whether folder is on the disk at position i, has room for its test file and takes
  // a new file from this user; the error says why not.
  Status CheckFolder(int i, const std::string& folder) const;
  FolderChoice FolderDrive(int i, const std::string& folder) const;

  // The folder's file system spread over several disks: what it sits on, and the
  // positions of its disks in the inventory (in name order; a disk missing from the
  // inventory is left out). None when the folder is on one disk or on none.
  struct FolderStack {
    std::string raid;
    std::vector<int> members;
  };
  std::optional<FolderStack> StackFor(const std::string& folder) const;
  FolderChoice MountedFor(int i) const;

  const DiskHost& host() const { return host_; }

  // Marks every disk that a disk or USB result names by its index as tested.
  void MarkTested(const std::vector<result::Result>& results);

 private:
  friend Storage inventoryDisks(const DiskHost&, std::vector<result::DiskInfo>&, const DriveCommands&);
  DiskHost host_;

 public:
  // The machine's disk list, shared: marks made through the machine record are seen here.
  std::vector<result::DiskInfo>& Disks;

 private:
  // A stack's member disks by their positions in the inventory.
  std::optional<FolderStack> members(std::optional<Stack> stack) const;

  std::map<std::string, int> index;
  std::vector<std::string> raw;
  std::vector<std::string> keys;
};

// Lists, sorts and numbers the disks into `disks` (at most 32), cleaning their texts.
Storage inventoryDisks(const DiskHost& host, std::vector<result::DiskInfo>& disks,
                       const DriveCommands& cmds = realDriveCommands());

// "FOLDER has N MiB free (needs M MiB)" when the space unprivileged users may fill in
// the folder's file system is below need, "" when it is not or the file system has no
// size (ramfs); an error when the space cannot be asked ("FOLDER: ...").
Result<std::string> roomShortfall(const DiskSystem& sys, const std::string& folder, std::uint64_t need);

std::vector<InventoryDisk> listDisks(const DiskHost& host, const DriveCommands& cmds);
bool skipBlock(const std::string& name);
result::DiskInfo linuxDisk(const HostFs& fs, const std::string& key);
std::string linuxKind(const std::string& dir, const std::string& rotational);
double sataSpeed(const HostFs& fs, const std::string& dir);
struct USBDevice {
  std::string product, idVendor, idProduct;
  int speed = 0;
};
USBDevice usbParent(const HostFs& fs, const std::string& dir);
std::pair<std::string, std::string> usbForm(const std::string& product, const std::string& model, bool removable);
std::pair<std::string, std::string> udevATA(const HostFs& fs, const std::string& dir);
std::string udevUnescape(std::string_view s);
// The full model from an ATA disk's udev record when it continues the kernel's model
// (cut at 16 bytes); otherwise the kernel's model.
std::string fullATAModel(const std::string& kernel, const std::string& udev);
// The full model from the drive's ATA Information VPD page, or "" when the page is
// missing or too short.
std::string vpdATAModel(const HostFs& fs, const std::string& dir);
// An ATA disk's model: the kernel's, continued from its udev record or else from its
// ATA Information VPD page (fullATAModel's rule for each).
std::string ataModel(const HostFs& fs, const std::string& dir, const std::string& kernel);
// The symlink-resolved sysfs directory of the controller of an NVMe namespace (the
// whole-disk key), also under the kernel's multipath head; "" when none is found.
std::string nvmeControllerDir(const HostFs& fs, const std::string& key);
// The controller's character device ("/dev/nvme1"), or "".
std::string nvmeControllerNodeFor(const HostFs& fs, const std::string& key);
std::string rawDiskPath(const DiskHost& host, const std::string& key);
void sortDisks(std::vector<InventoryDisk>& disks);

}  // namespace pelmora::hw
