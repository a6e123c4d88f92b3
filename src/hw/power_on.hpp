// Power-on hours read from the drive's own health counters: the NVMe SMART / Health
// log page, or SMART attribute 9 through an ATA PASS-THROUGH (16) command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "result/records.hpp"

namespace pelmora::hw {

using Block512 = std::array<uint8_t, 512>;

// The drive commands, replaceable in tests. Each returns the 512-byte answer, or none
// when the node cannot be opened or the command is refused.
struct DriveCommands {
  std::function<bool()> isAdmin;
  std::function<std::optional<Block512>(const std::string& controllerNode)> nvmeHealthLog;
  std::function<std::optional<Block512>(const std::string& rawPath)> ataSmartData;
};
const DriveCommands& realDriveCommands();

// The hours, or none: not administrator, no raw path, a virtual disk, a bus without a
// command, a refused command, a damaged answer, or more than 200000 hours. An NVMe
// drive's log is asked of nvmeNode, the controller found in sysfs; without one, of the
// controller its namespace's name suggests.
std::optional<int64_t> diskPowerOnHours(const std::string& rawPath, const result::DiskInfo& disk,
                                        const DriveCommands& cmds = realDriveCommands(),
                                        const std::string& nvmeNode = "");

// The raw value of attribute 9 on the drive at rawPath, or none.
std::optional<uint64_t> ataPowerOnHours(const std::string& rawPath, const DriveCommands& cmds = realDriveCommands());

// Decoders of the returned blocks, bounds-checked.
// Low 64 bits of the 128-bit counter at offset 128, when the high 64 bits are zero.
std::optional<uint64_t> nvmeLogHours(const Block512& page);
// The 48-bit raw value of the first of the 30 attribute entries with id 9, when the
// block's bytes sum to 0 modulo 256.
std::optional<uint64_t> smartAttribute9(const Block512& data);

// "/dev/nvme0" for "/dev/nvme0n1", "/dev/nvme10" for "/dev/nvme10n2"; "" when the name
// has no namespace part.
std::string nvmeControllerNode(const std::string& rawPath);

// The command blocks as sent, exposed for tests.
std::array<uint8_t, 72> nvmeGetLogCommand(uint64_t dataAddress);
std::array<uint8_t, 16> ataSmartReadCdb();

}  // namespace pelmora::hw
