// Figures as the pages write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace pelmora::server::pages {

// The largest figure a page shows; a value above it (or not finite) is left out.
inline constexpr double kLargestShown = 1e15;
bool showable(double v);

// A measured figure as the pages write it: like the client's report (14338, 54.5, 9.88),
// and "–" for a value that is not showable.
std::string figure(double v);
// The figure followed by its unit: "54.5 MB/s".
std::string withUnit(double v, const std::string& unit);

// A count with thousands separated: 25,300.
using pelmora::grouped;

// "faster than 12 % of 1,200 runs (144 of them)": the share in whole percent rounded
// down, or "fewer than 1 %" when some but under 1 % of them are beaten.
std::string fasterThan(int64_t beaten, int64_t n);

// The items of a "figures" definition list for a set of compared results: how many,
// their median, and the band from the 10th to the 90th percentile; escaped.
std::string spreadItems(int64_t n, double median, double p10, double p90, const std::string& unit);

// A stored time (RFC 3339, UTC) as a person reads it: "2 Jan 2027, 21:59 UTC", or
// "2 Jan 2027" without the time of day; the text itself when it is no such time.
std::string readableTime(std::string_view stamp, bool timeOfDay = true);
// The same inside <time>, the exact stamp in its datetime and title; escaped.
std::string timeTag(std::string_view stamp, bool timeOfDay = true);

}  // namespace pelmora::server::pages
