// Typed readers of single-value kernel files.
#pragma once

#include <string>
#include <string_view>

#include "base/hostfs.hpp"

namespace pelmora::hw {

// The file's content with trailing NUL bytes removed, then surrounding white space
// trimmed; empty when the file cannot be read.
std::string readTrim(const HostFs& fs, std::string_view path);

}  // namespace pelmora::hw
