#include "hw/inventory.hpp"

#include "hw/gpu.hpp"
#include "hw/machine.hpp"
#include "hw/memory.hpp"

namespace pelmora::hw {

Storage Inventory(const Context& ctx, const DiskHost& host, result::Machine& machine, const DriveCommands& cmds) {
  Storage s = inventoryDisks(host, machine.Disks, cmds);
  machine.GPUs = inventoryGPUs(host.fs);
  machine.Memory = finishMemory(detectMemory(ctx, host.fs));
  machine.Board = cleanBoard(detectBoard(host.fs));
  return s;
}

}  // namespace pelmora::hw
