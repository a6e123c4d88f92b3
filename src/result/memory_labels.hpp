// Labels for a machine's memory: marketed sizes and the module configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result/records.hpp"

namespace pelmora::result {

// A byte count as a marketed memory size: the smallest standard size (in GiB, labelled
// "GB") that is at least 98% of it, such as "16 GB"; past the table, the GiB count.
std::string RAMLabel(uint64_t bytes);

// The memory configuration, "DDR4-3200 · 2 × 16 GB", "DDR4-3200 · 16 GB + 16 GB + 8 GB"
// or "LPDDR5-6400 · 16 GB soldered"; empty without a record, for a virtual machine,
// without a memory type or without modules.
std::string RAMConfig(const std::optional<Memory>& memory);

}  // namespace pelmora::result
