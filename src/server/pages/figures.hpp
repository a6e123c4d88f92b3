// Figures as the pages write them.
#pragma once

#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace pelmora::server::pages {

// The largest figure a page shows; a value above it (or not finite) is left out.
inline constexpr double kLargestShown = 1e15;
bool showable(double v);

// A measured figure as the pages write it: like the client's report (14338, 54.5, 9.88),
// and "–" for a value that is not showable.
std::string figure(double v);

// A count with thousands separated: 25,300.
using pelmora::grouped;

}  // namespace pelmora::server::pages
