// The machine summary: processor, memory size, operating system, kernel, system maker
// and model, and the mainboard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "hw/mounts.hpp"
#include "hw/platform.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

inline constexpr const char* kUnknownProcessor = "Unknown amd64 processor";

// The summary half of the machine record for the system-disk test folder. Never fails:
// each source that cannot be read leaves its fields empty. USB, Disks, GPUs, Memory and
// Board stay empty for the caller; the Disk summary of the folder is filled by the
// mount detection.
result::Machine Detect(const Context& ctx, std::string_view folder, const HostFs& fs, const Platform& sys,
                       const DiskSystem& disks = hostDiskSystem());

// System vendor and product as the firmware states them (read with readTrim). The
// product falls back to the device-tree model on boards described by a device tree.
std::pair<std::string, std::string> systemModel(const HostFs& fs);

// The mainboard's vendor and name from DMI; absent when both are empty.
std::optional<result::Board> detectBoard(const HostFs& fs);

// The board as the inventory keeps it: both fields cleaned, placeholders emptied, and
// the record dropped when both are then empty and it is not marked integrated.
std::optional<result::Board> cleanBoard(std::optional<result::Board> board);

// Parts of Detect, exposed for tests. Each returns none when its source cannot be read.
std::string cpuModel(const HostFs& fs);                 // first "model name" of /proc/cpuinfo
std::optional<int> physicalCores(const HostFs& fs);     // none when the count is not known
std::optional<uint64_t> totalMemory(const HostFs& fs);  // MemTotal in bytes
// The distribution's lower-case identifier and version, as in "ubuntu 24.04".
std::string osName(const HostFs& fs);

}  // namespace pelmora::hw
