// The drives' own health answers: the NVMe SMART / Health log page and the ATA SMART
// data block, decoded into power-on hours as the inventory does it. The first byte
// chooses the bus; the rest is the 512-byte answer (cut or padded with zeros).
#include <algorithm>
#include <cstring>

#include "fuzz.hpp"
#include "hw/power_on.hpp"

namespace pelmora::fuzz {

void driveLogs(std::string_view input) {
  bool nvme = select(input, 2) == 0;
  hw::Block512 block{};
  std::memcpy(block.data(), input.data(), std::min(input.size(), block.size()));

  hw::DriveCommands cmds;
  cmds.isAdmin = [] { return true; };
  cmds.nvmeHealthLog = [&](const std::string&) { return std::optional(block); };
  cmds.ataSmartData = [&](const std::string&) { return std::optional(block); };
  result::DiskInfo disk;
  disk.Kind = nvme ? "nvme" : "ssd";
  disk.Bus = nvme ? "pcie" : "sata";

  auto raw = nvme ? hw::nvmeLogHours(block) : hw::smartAttribute9(block);
  if (!nvme) check(!raw || *raw < (uint64_t{1} << 48), "SMART raw value wider than 48 bits");
  disk.PowerOnHours = hw::diskPowerOnHours(nvme ? "/dev/nvme0n1" : "/dev/sda", disk, cmds);
  if (disk.PowerOnHours) {
    check(*disk.PowerOnHours >= 0 && *disk.PowerOnHours <= 200000, "power-on hours out of range");
    check(raw && static_cast<uint64_t>(*disk.PowerOnHours) == *raw, "power-on hours differ from the decoded block");
  } else {
    check(!raw || *raw > 200000, "decoded hours were dropped");
  }
  roundTrip(disk, "disk with power-on hours");
}

}  // namespace pelmora::fuzz
