#include "server/pages/figures.hpp"

#include <cmath>

#include "base/text.hpp"
#include "result/labels.hpp"

namespace pelmora::server::pages {

bool showable(double v) { return std::isfinite(v) && std::fabs(v) <= kLargestShown; }

std::string figure(double v) { return showable(v) ? result::formatValue(v) : "–"; }

std::string fasterThan(int64_t beaten, int64_t n) {
  int64_t pct = n > 0 ? beaten * 100 / n : 0;
  std::string share = pct == 0 && beaten > 0 ? "fewer than 1 %" : format("%lld %%", static_cast<long long>(pct));
  return "faster than " + share + " of " + grouped(n) + (n == 1 ? " run" : " runs") + " (" + grouped(beaten) +
         " of them)";
}

}  // namespace pelmora::server::pages
