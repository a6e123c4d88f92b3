// What a disk's link can carry, and the check that a storage figure stayed below it.
#pragma once

#include <optional>
#include <string>

#include "result/records.hpp"

namespace pelmora::result {

// The most payload the link can move, in bytes per second: its raw signalling rate less
// the line encoding (SATA and USB 5 Gbps 8b/10b, USB 10 Gbps and faster 128b/132b,
// PCIe 1.0 and 2.0 8b/10b, PCIe 3.0 and later 128b/130b; USB 2.0 and older at the raw
// rate). None when the link is absent, its PCIe width or generation unknown.
std::optional<double> LinkPayloadBytes(const std::optional<Link>& link);

// The link as the ceiling warning names it: "PCIe 3.0 ×4", "SATA 6 Gb/s", "USB 2.0",
// "USB 10 Gbps"; the link as it runs, without what it could do.
std::string LinkName(const Link& link);

// The warning for a storage figure (MiB/s, or IOPS of 4 KiB reads) of a drive on this
// link when the figure is more than 5 % above what the link can carry: such a figure
// came from a cache. None otherwise, and for a link without a known ceiling.
std::optional<std::string> LinkCeilingWarning(const std::optional<Link>& link, const Result& result);

}  // namespace pelmora::result
