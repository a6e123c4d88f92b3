// The PCIe link of a PCI device directory, as the kernel reports it.
#pragma once

#include <optional>
#include <string_view>

#include "base/hostfs.hpp"
#include "result/records.hpp"

namespace pelmora::hw {

// PCIe generation of a link speed text such as "8.0 GT/s PCIe": 2.5 -> 1, 5 -> 2,
// 8 -> 3, 16 -> 4, 32 -> 5, 64 -> 6; 0 for anything else.
int pcieGen(std::string_view speed);

// Current and maximum generation and lanes from the directory's current_link_speed,
// current_link_width, max_link_speed and max_link_width; none when both the current
// generation and lanes are 0 (not a PCIe device, or the attributes are missing).
std::optional<result::Link> pcieLink(const HostFs& fs, std::string_view dir);

}  // namespace pelmora::hw
