// A small program for the machine lab, run inside the guest: it prints what the hardware
// detection sees (the machine record as JSON), and reads a drive's power-on counter
// through the real drive commands even where the program itself would not (an emulated
// NVMe drive names itself as virtual, and the program rightly skips virtual drives).
#include <iostream>
#include <string>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "hw/inventory.hpp"
#include "hw/machine.hpp"
#include "hw/platform.hpp"
#include "hw/power_on.hpp"
#include "result/json.hpp"

using namespace pelmora;

namespace {

int usage() {
  std::cerr << "usage: lab_probe machine FOLDER\n"
               "       lab_probe power-on MODEL\n";
  return 2;
}

// The machine record as a run would hold it for a test folder.
result::Machine machineFor(const std::string& folder, hw::DiskHost& disks, const hw::DriveCommands& cmds) {
  Context ctx = Context::background();
  result::Machine m = hw::Detect(ctx, folder, disks.fs, hw::hostPlatform(), disks.sys);
  m.Disk = hw::cleanDisk(m.Disk);
  hw::Inventory(ctx, disks, m, cmds);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string what = argv[1], arg = argv[2];
  HostFs fs;
  hw::DiskHost disks{fs, hw::hostDiskSystem()};
  if (what == "machine") {
    auto text = result::encodeJSONIndent(machineFor(arg, disks, hw::realDriveCommands()));
    if (!text) {
      std::cerr << text.error().text() << "\n";
      return 1;
    }
    std::cout << *text << "\n";
    return 0;
  }
  if (what == "power-on") {
    // The inventory without counters, then the reader on the drive named by its model,
    // treated as the physical drive it emulates.
    hw::DriveCommands none = hw::realDriveCommands();
    none.isAdmin = [] { return false; };
    std::vector<result::DiskInfo> list;
    hw::Storage storage = hw::inventoryDisks(disks, list, none);
    for (std::size_t i = 0; i < list.size(); ++i) {
      result::DiskInfo d = list[i];
      if (d.Model != arg) continue;
      if (d.Virtual && d.Bus == "pcie") d.Kind = "nvme";
      d.Virtual = false;
      std::string key = storage.Key(static_cast<int>(i));
      std::string node = d.Bus == "pcie" ? hw::nvmeControllerNodeFor(fs, key) : "";
      auto hours = hw::diskPowerOnHours(hw::rawDiskPath(disks, key), d, hw::realDriveCommands(), node);
      if (!hours) {
        std::cout << "none\n";
        return 1;
      }
      std::cout << *hours << (node.empty() ? "" : " from " + node) << "\n";
      return 0;
    }
    std::cerr << "no drive with model " << arg << "\n";
    return 1;
  }
  return usage();
}
