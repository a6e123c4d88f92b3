// Which drives a run tests: the system disk, the -usb drive, the secondary drives with
// their folders, and the whole disks read directly.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bench/runner.hpp"
#include "hw/storage.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

struct PlanOptions {
  std::string folder;  // the system-disk folder
  std::string usb;     // -usb
  std::string disks;   // -disks
  bool noDisk = false;
  bool readOnly = false;
  bool noArguments = false;  // the command line was empty: ask about secondary drives
  std::string cwd;           // the current folder, against which relative folders are made absolute
  bool admin = false;        // the run has the administrator's rights: no hint to get them
};

// path made absolute against cwd ("usr" in /home/me is /home/me/usr); absolute and empty
// paths, and any path when cwd is unknown (empty), are returned as given.
std::string absoluteFolder(const std::string& path, const std::string& cwd);
// The process's current folder, or "" when it cannot be determined.
std::string currentFolder();

struct DrivePlan {
  std::set<int> selected;                   // disks whose raw devices are read directly
  std::optional<int> systemIndex;           // inventory index of the system disk
  std::optional<int> usbIndex;              // inventory index of the -usb drive
  std::vector<bench::DriveTarget> targets;  // secondary drives' file tests
  std::string systemSkip;                   // why the system disk's file tests do not run; "" when they do
  // The system disk's folder is on a file system over several disks: what it sits on,
  // and those of its disks that are in the inventory.
  std::string stack;
  std::vector<int> stackMembers;
};

// Why a drive the run would read directly is not read: "" when it is.
std::string notReadReason(const hw::Storage& storage, int index);

// Fills machine.USB for -usb. Fails with the text the run prints before exiting with
// status 2; "  [%d] Write test skipped: ..." lines go to report, also for a system-disk
// folder without room for the test file.
Result<DrivePlan> planDrives(const hw::Storage& storage, result::Machine& machine, const PlanOptions& o,
                             std::ostream& report, const std::function<std::string()>& readLine);

}  // namespace pelmora::cli
