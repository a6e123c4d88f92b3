// Ordering of MAJOR.MINOR.PATCH client versions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmora::version {

// -1 when a is older than b, +1 when newer, 0 when equal or when neither can be read.
// A readable version is newer than an unreadable one.
int Compare(std::string_view a, std::string_view b);

// The three numbers of a version ("v" prefix and "-"/"+" suffixes ignored), or none.
std::optional<std::array<int64_t, 3>> parse(std::string_view v);

}  // namespace pelmora::version
