#include "server/pages/figures.hpp"

#include <cmath>

#include "result/labels.hpp"

namespace pelmora::server::pages {

bool showable(double v) { return std::isfinite(v) && std::fabs(v) <= kLargestShown; }

std::string figure(double v) { return showable(v) ? result::formatValue(v) : "–"; }

}  // namespace pelmora::server::pages
