// Small pure labels shared by the report and the naming rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result/records.hpp"

namespace pelmora::result {

// The middle value of the samples (mean of the two middle ones for an even count);
// 0 for none. The input is not modified.
double Median(const std::vector<double>& samples);

// A measured figure as the report writes it: "%.0f" from 100 up, "%.1f" from 10 up,
// "%.2f" below (14338, 54.5, 9.88); halves go to the even digit. NaN and infinities are
// written "NaN", "+Inf" and "-Inf".
std::string formatValue(double v);

// A byte count as a short decimal size: "512 GB", "1 TB", "1.9 TB", "500 MB".
std::string DiskSizeLabel(uint64_t bytes);

// Graphics memory at its real size: whole MiB below 1 GiB ("512 MB"), GiB with at most
// one decimal from there ("10 GB", "1.5 GB"). Unlike RAMLabel it never rounds up to a
// marketed module size.
std::string GraphicsMemoryLabel(uint64_t bytes);

// How a disk is attached: "PCIe 4.0 ×4", "PCIe 3.0 ×4 (can do 4.0 ×4)", "SATA 6 Gb/s",
// "USB 2.0", "USB 10 Gbps"; empty when there is no link or nothing to say.
std::string LinkLabel(const std::optional<Link>& link);

}  // namespace pelmora::result
