// The direct device reads of a run, with their own progress lines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "bench/raw_disk.hpp"
#include "cli/progress.hpp"
#include "hw/storage.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

// The RawDrive of the inventory disk at index i, or none when it has no raw device
// node (out of range, virtual or unknown).
std::vector<bench::RawDrive> rawDriveFor(const hw::Storage& storage, std::optional<int> index);

// Reads the drives directly, announcing each test as "  [Storage] <label>" and each
// failure as "  warning: <message>" on the report stream.
std::vector<result::Result> readDirect(const Context& ctx, const std::vector<bench::RawDrive>& drives,
                                       std::ostream& report);
// The same through the run's progress line, which shows a long read as it goes.
std::vector<result::Result> readDirect(const Context& ctx, const std::vector<bench::RawDrive>& drives,
                                       ProgressLine& progress);

}  // namespace pelmora::cli
