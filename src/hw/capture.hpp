// A machine capture: the kernel files the detection reads, copied into a folder, and
// the facts that are not files (platform answers, file status and file system queries,
// zfs/zpool answers, drive counters) in a table beside them. Detection run against a
// capture opens no device and runs no command.
//
// Layout of a capture folder:
//   root/        the captured tree (/proc, /sys, /run/udev, /etc, /usr/share ...)
//   facts.json   the facts that are not files
//   expected/    (fixtures only) what the program must make of the machine
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hostfs.hpp"
#include "hw/mounts.hpp"
#include "hw/platform.hpp"
#include "hw/power_on.hpp"
#include "hw/storage.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

// A DiskSystem answered from tables: status and space per path, and command outputs
// keyed by the command line joined with single spaces. A command missing from the
// table fails as a missing program does; nothing is ever run.
class TableDiskSystem : public DiskSystem {
 public:
  std::map<std::string, Status> stats;
  std::map<std::string, Space> spaces;
  std::map<std::string, std::string> outputs;
  mutable std::vector<std::string> commands;  // every command asked for, in order

  Result<Status> stat(const std::string& path) const override;
  Result<Space> statfs(const std::string& path) const override;
  Result<std::string> command(const std::vector<std::string>& argv) const override;
  // The key of a command line in outputs.
  static std::string line(const std::vector<std::string>& argv);
};

// Platform answers from a table; no kernel release stands for a failing uname.
class TablePlatform final : public Platform {
 public:
  std::optional<std::string> release;
  int count = 1;
  std::optional<std::string> kernelRelease() const override { return release; }
  int threads() const override { return count; }
};

struct CaptureFacts {
  TablePlatform platform;
  TableDiskSystem disks;
  bool admin = false;
  // The folder the program would test the system disk in on the captured machine.
  std::string folder;
  // Power-on hours per node the counter is read through (the NVMe controller node,
  // or the raw disk node for ATA), as the drive reported them.
  std::map<std::string, uint64_t> powerOnHours;
};

// The facts of a facts.json text; an error names what is malformed.
Result<CaptureFacts> parseFacts(const std::string& text);
// The facts.json text of facts, which parseFacts reads back to the same facts.
std::string writeFacts(const CaptureFacts& facts);

// The drive commands of a capture: the administrator flag and the counters of the
// table, answered as the drives' own 512-byte blocks so that the same decoders run.
DriveCommands tableDriveCommands(const CaptureFacts& facts);

class Capture {
 public:
  // The capture in folder dir (holding root/ and facts.json).
  static Result<std::unique_ptr<Capture>> open(const std::string& dir);

  const HostFs& fs() const { return fs_; }
  const CaptureFacts& facts() const { return facts_; }
  const DriveCommands& commands() const { return commands_; }
  DiskHost host() const { return {fs_, facts_.disks}; }

 private:
  Capture(HostFs fs, CaptureFacts facts);
  HostFs fs_;
  CaptureFacts facts_;
  DriveCommands commands_;
};

// The storage inventory beyond the machine record, as indented JSON: each disk's device
// key and raw device node, and the position of the disk holding folder.
std::string storageJSON(const Storage& storage, const std::string& folder);

}  // namespace pelmora::hw
