// File systems spread over several disks: md arrays, device-mapper volumes (LVM,
// dm-linear) over several disks, and btrfs with several devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hw/mounts.hpp"

namespace pelmora::hw {

struct Stack {
  std::string raid;               // what the file system sits on: "md raid1 over 2 disks"
  std::vector<std::string> keys;  // the member disks' device keys, in name order
};

// The stack under path; none when path sits on one disk or on none, or when the
// kernel's tree does not tell.
std::optional<Stack> stackFor(const DiskHost& h, const std::string& path);
// The same for a path whose mount (fstype and source, as mountFor gives them) the
// caller has already found.
std::optional<Stack> stackFor(const DiskHost& h, const std::string& path,
                              const std::pair<std::string, std::string>& mount);

}  // namespace pelmora::hw
