// The direct device reads of a run, with their own progress lines.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "bench/raw_disk.hpp"
#include "hw/storage.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

// The RawDrive of the inventory disk at index i, or none when it has no raw device
// node (out of range, virtual or unknown).
std::vector<bench::RawDrive> rawDriveFor(const hw::Storage& storage, std::optional<int> index);

// Reads the drives directly, announcing each test as "  [Storage] <label>" and each
// failure or disturbed figure as "  warning: <message>" on the report stream. host and
// machine serve the checks of each figure (the disk's counters, the link's ceiling)
// and its name; without them those checks stay silent.
std::vector<result::Result> readDirect(const Context& ctx, const std::vector<bench::RawDrive>& drives,
                                       std::ostream& report, const std::optional<HostFs>& host = std::nullopt,
                                       const result::Machine* machine = nullptr);

}  // namespace pelmora::cli
