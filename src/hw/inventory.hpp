// The whole hardware inventory of one run: disks, graphics devices, memory and board.
#pragma once

#include "base/context.hpp"
#include "hw/storage.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

// The whole inventory, taken once per run: the disks into machine.Disks (which the
// returned Storage shares), the graphics devices, the memory record and the board.
Storage Inventory(const Context& ctx, const DiskHost& host, result::Machine& machine,
                  const DriveCommands& cmds = realDriveCommands());

}  // namespace pelmora::hw
