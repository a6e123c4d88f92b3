// Text rules applied to every string read from the kernel or the firmware.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/hostfs.hpp"
#include "base/text.hpp"

namespace pelmora::hw {

// The file's content with trailing NUL bytes removed and then surrounding white space
// trimmed; empty when the file cannot be read. Single-value files under /sys and /proc
// are read this way (device-tree strings end in a NUL byte).
std::string readTrim(const HostFs& fs, std::string_view path);

// Control characters (below 32, and 127) become spaces, runs of white space (ASCII and
// the Unicode space characters in UTF-8) collapse to one space, the ends are trimmed, and
// the result is cut to its first 120 bytes.
std::string clean(std::string_view text);

// True when the already lower-cased text is one of the values firmware vendors leave in
// a field they never filled ("to be filled by o.e.m.", "default string", ...). Only
// whole-string matches count.
bool placeholder(std::string_view lowered);

// A decimal integer with an optional sign, the whole text; none when it does not parse
// or does not fit.
std::optional<long long> parseInt(std::string_view s);
// parseInt as an int; 0 when it does not parse or does not fit.
int intOrZero(std::string_view s);
// The first white-space separated field of a text as a decimal number ("6.0 Gbps" -> 6,
// "8.0 GT/s PCIe" -> 8); 0 when there is no field or it is not a number.
double leadingNumber(std::string_view text);
using ::pelmora::parseUint;

}  // namespace pelmora::hw
