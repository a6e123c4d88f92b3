// Short display names for model strings reported by the kernel and the drivers.
#pragma once

#include <string>
#include <string_view>

#include "result/records.hpp"

namespace pelmora::result {

// A model string without trademark signs ("(R)", "(TM)" in any case, ® and ™), trimmed,
// with every run of white space turned into one space, cut to its first 120 bytes.
std::string NormalizeModel(std::string_view model);

// The display name of a graphics device: its model without "(TM)"/"(R)" marks and with
// single spaces, or the marketing name from a small table when the driver reports only
// a generic name (or none) for a known vendor:device pair.
std::string CanonicalGPU(GPUInfo gpu);

// The white-space separated fields of s joined by single spaces.
std::string joinFields(std::string_view s);

}  // namespace pelmora::result
