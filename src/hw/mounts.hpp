// From a folder to the mount that holds it, the whole physical disk below that mount
// (through partitions, device-mapper layers and single-device ZFS pools), and a
// summary of that disk and file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hostfs.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

struct DevNum {
  unsigned major = 0, minor = 0;
  bool operator==(const DevNum&) const = default;
};
DevNum splitDev(uint64_t dev);  // as the C library's major() and minor() decode it

// Facts about files that are not file contents: status and file system queries, and
// the zfs/zpool commands. Tests answer them from a table.
class DiskSystem {
 public:
  struct Status {
    uint64_t dev = 0;   // device holding the file
    uint64_t rdev = 0;  // for a device node, the device it names
    bool isBlock = false;
  };
  struct Space {
    uint64_t blocks = 0, available = 0, blockSize = 0;
  };
  virtual ~DiskSystem() = default;
  // Follows links; the error reads "stat PATH: no such file or directory".
  virtual Result<Status> stat(const std::string& path) const = 0;
  virtual Result<Space> statfs(const std::string& path) const = 0;
  // Runs a command (no shell) under a fresh 3-second limit; its standard output, or an
  // error when it is missing, fails or runs too long.
  virtual Result<std::string> command(const std::vector<std::string>& argv) const = 0;
};
const DiskSystem& hostDiskSystem();

struct Mount {
  std::string point, fstype, source;
};

// Everything the folder rules need: the filesystem root for kernel files and the queries.
struct DiskHost {
  const HostFs& fs;
  const DiskSystem& sys;
};

std::vector<Mount> mounts(const HostFs& fs);
std::string unescapeMount(std::string_view s);
// fstype and source of the mount holding path; both empty when none.
std::pair<std::string, std::string> mountFor(const HostFs& fs, const std::string& path);
// The same, looked up in a mount table already read.
std::pair<std::string, std::string> mountFor(const HostFs& fs, const std::string& path,
                                             const std::vector<Mount>& table);
// The symlink-resolved whole-disk directory of a block device, or "" (depth above 4,
// unresolvable, or spread over several disks).
std::string blockDir(const HostFs& fs, DevNum dev, int depth = 0);
bool dmCrypt(const HostFs& fs, DevNum dev, int depth = 0);
std::optional<bool> zfsEncrypted(const DiskSystem& sys, const std::string& dataset);
DevNum zfsDevice(const DiskSystem& sys, const std::string& dataset);
std::string singleZpoolDevice(std::string_view output);
// "%d:%d" at the start of the text, when both numbers are there.
std::optional<DevNum> scanDev(std::string_view text);

// The device that holds path: its file system's device number, or for an anonymous
// one (btrfs) that of the mount source; none when path cannot be examined.
std::optional<DevNum> pathDevice(const DiskHost& h, const std::string& path, const std::string& source);

result::Disk detectDisk(const DiskHost& h, const std::string& path);
// The device key of the disk holding path, or "".
std::string diskPathFor(const DiskHost& h, const std::string& path);
// Mount points of disk-backed file systems except "/" and "/boot...".
std::vector<std::string> mountedDiskDirs(const HostFs& fs);
result::Disk cleanDisk(result::Disk d);
// "%s is on a %s disk, not a USB drive" unless the folder is on a USB disk or on no
// identifiable disk; the summary has Kind "usb" then.
Result<result::Disk> DescribeUSB(const DiskHost& h, const std::string& folder);

// The file system in memory that holds path: "tmpfs" or "ramfs" for such a mount,
// "zram" for a compressed RAM disk, and for a loop device the answer for the file behind
// it; "" when path is on a drive, or when that cannot be told.
std::string memoryFilesystem(const DiskHost& h, const std::string& path, int depth = 0);

// Unsigned floor of available * 100 / total; none when total is 0 or below available.
std::optional<int> freePct(const DiskSystem::Space& s);

}  // namespace pelmora::hw
